# dp_glm(method = "newton") on a table: the SQL sums against the parts
# long-hand, the same bits across threads and row orders, blank rows,
# the in-memory fit as an oracle, and bad input refused before any charge.

table_rows <- function(n, seed = 1) {
  set.seed(seed)
  d <- data.frame(a = runif(n, -2, 6), b = runif(n, 0, 10), g = sample(c("u", "v", "w"), n, TRUE),
                  w = runif(n))
  eta <- -0.5 + 0.3 * d$a - 0.1 * d$b + (d$g == "v")
  d$yb <- rbinom(n, 1, plogis(eta))
  d$yg <- 2 + 0.5 * d$a - 0.2 * d$b + rnorm(n)
  # blank rows of each kind: a missing feature, a level not declared, a
  # binomial response outside 0/1, a weight outside [0, 1], a non-finite value
  d$a[3] <- NA
  d$g[5] <- "z"
  d$yb[7] <- 2
  d$w[9] <- 1.5
  d$b[11] <- Inf
  # counts, drawn last so that the other columns stay as they were; a
  # negative count is blank
  d$yp <- rpois(n, exp(0.5 + 0.2 * pmin(d$a, 6, na.rm = TRUE)))
  d$yp[13] <- -1
  d
}
# each family's response
table_formula <- list(binomial = yb ~ a + b + g, gaussian = yg ~ a + b + g, poisson = yp ~ a + b + g)
table_bounds <- list(a = c(-2, 6), b = c(0, 10), yg = c(-5, 10))
table_levels <- list(g = c("u", "v", "w"))

table_con <- function(d, name = "rows") {
  con <- DBI::dbConnect(Quorvantis:::duckdb_driver())
  DBI::dbWriteTable(con, name, d)
  con
}

# The model matrix long-hand: clamped and scaled columns, treatment
# dummies, blank rows zero with weight 0, centred at 0.5.
long_hand <- function(d, family) {
  sc <- function(v, b) (pmin(pmax(v, b[1]), b[2]) - b[1]) / (b[2] - b[1])
  x <- cbind(1, sc(d$a, table_bounds$a), sc(d$b, table_bounds$b), d$g == "v", d$g == "w")
  y <- switch(family, binomial = d$yb, gaussian = sc(d$yg, table_bounds$yg), poisson = d$yp)
  blank <- !is.finite(d$a) | !is.finite(d$b) | !(d$g %in% table_levels$g) | !(d$w >= 0 & d$w <= 1) |
    (family == "binomial" & !(d$yb %in% 0:1)) | (family == "poisson" & !(d$yp >= 0))
  w <- ifelse(blank, 0, d$w)
  x[blank, ] <- 0
  y[blank] <- 0
  xc <- x
  xc[, -1] <- x[, -1] - 0.5 * x[, 1]
  list(xc = xc, y = y, w = w)
}

test_that("a pass's sums are the parts long-hand, within the grid, at every clip", {
  skip_if_compiled_only()
  skip_if_not_installed("duckdb")
  ns <- asNamespace("Quorvantis")
  d <- table_rows(3000)
  con <- table_con(d)
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
  schema <- DBI::dbGetQuery(con, "SELECT * FROM rows LIMIT 0")
  theta <- c(0.2, 0.8, -0.5, 0.4, -0.3)
  cases <- case_table(c("family", "formula", "C"),
    list("logistic, clipped hard", "binomial", yb ~ a + b + g, 0.3),
    list("logistic, default C", "binomial", yb ~ a + b + g, 0.5 * sqrt(1 + 4 / 12)),
    list("linear, clipped hard", "gaussian", yg ~ a + b + g, 0.05),
    list("linear, loose", "gaussian", yg ~ a + b + g, 2),
    list("Poisson, clipped hard", "poisson", yp ~ a + b + g, 0.5),
    list("Poisson, loose", "poisson", yp ~ a + b + g, 8 * sqrt(1 + 4 / 12)))
  for (case in cases) {
    family <- get(case$family)()
    plan <- ns$table_plan(case$formula, schema, family, table_bounds, quote(w), table_levels)
    source <- ns$table_source(con, "rows", plan, case$family)
    m <- long_hand(d, case$family)
    s <- sqrt(rowSums(m$xc^2))
    active <- m$w > 0
    h <- ifelse(active, case$C / (if (case$family == "gaussian") 1 else 2) / s, 0)
    mu <- switch(case$family, binomial = plogis, gaussian = identity, poisson = exp)(drop(m$xc %*% theta))
    H <- ns$newton_hessian_bound(case$family, 5, case$C, 1)
    want <- ns$newton_parts(case$family, m$xc, mu, m$y, m$w, active, h, ifelse(active, s^2, 0), case$C, H,
                            meat = TRUE)
    got <- source$parts(theta, case$C, H, TRUE)
    # the DECIMAL(38, 0) sums for engines whose SUM(BIGINT) keeps 64 bits
    expect_identical(ns$table_source(con, "rows", plan, case$family, wide = FALSE)$parts(theta, case$C, H, TRUE), got,
                     label = case$label)
    for (k in c("score", "hessian", "meat")) {
      expect_identical(got[[k]]$limit, want[[k]]$limit, label = paste(case$label, k))
      # the grid moves each score sum by at most n units of
      # 2^(ceiling(log2(B)) - 50), and each Gram entry by at most n times
      # 2^(2 ceiling(log2(sqrt(B))) - 30) (z = sqrt(c) x on 31 bits)
      grid <- 3000 * if (k == "score") 2^(ceiling(log2(want[[k]]$limit)) - 50) else
        2^(2 * ceiling(log2(sqrt(want[[k]]$limit))) - 30)
      expect_lt(max(abs(got[[k]]$value - want[[k]]$value)), grid + 1e-9 * max(abs(want[[k]]$value)),
                label = paste(case$label, k))
    }
    v <- switch(case$family, binomial = m$y, gaussian = pmin(pmax(m$y, -8), 8) + 8, poisson = pmin(log1p(m$y), 12))
    expect_equal(source$warm(case$family), sum(m$w * v), tolerance = 1e-12, label = case$label)
  }
})

test_that("a row's rounded parts stay within their bounds when it is clipped", {
  skip_if_compiled_only()
  skip_if_not_installed("duckdb")
  ns <- asNamespace("Quorvantis")
  d <- table_rows(40, seed = 2)
  con <- table_con(d)
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
  schema <- DBI::dbGetQuery(con, "SELECT * FROM rows LIMIT 0")
  theta <- c(0.2, 0.8, -0.5, 0.4, -0.3)
  for (family in c("binomial", "gaussian", "poisson")) {
    formula <- table_formula[[family]]
    plan <- ns$table_plan(formula, schema, get(family)(), table_bounds, NULL, table_levels)
    # each row alone, its score and Hessian clipped hard, so that each is at
    # its bound before the grid rounds it
    for (i in seq_len(nrow(d))) {
      from <- sprintf("(SELECT * FROM rows LIMIT 1 OFFSET %d) AS one_", i - 1L)
      got <- ns$table_source(con, from, plan, family)$parts(theta, 0.05, 0.01, FALSE)
      expect_lte(sqrt(sum(got$score$value^2)), 0.05, label = paste(family, "score, row", i))
      expect_lte(sqrt(sum(got$hessian$value^2)), 0.01, label = paste(family, "Hessian, row", i))
    }
  }
})

test_that("a fit is the same to the bit across thread counts, row orders and a Parquet file", {
  skip_if_compiled_only()
  skip_if_not_installed("duckdb")
  d <- table_rows(3000)
  con <- table_con(d)
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
  DBI::dbWriteTable(con, "shuffled", d[sample(nrow(d)), ])
  parquet <- tempfile(fileext = ".parquet")
  on.exit(unlink(parquet), add = TRUE)
  DBI::dbExecute(con, sprintf("COPY rows TO '%s' (FORMAT PARQUET, ROW_GROUP_SIZE 500)", parquet))
  fit <- function(data, family = binomial(), formula = yb ~ a + b + g) {
    set.seed(7)
    suppressWarnings(dp_glm(formula, data, family = family, weights = w, epsilon = 2, delta = 1e-6,
                            method = "newton", bounds = table_bounds, levels = table_levels, inference = TRUE))
  }
  key <- function(f) list(f$coefficients, f$inference$vcov, f$privacy)
  for (family in list(binomial(), gaussian(), poisson())) {
    formula <- table_formula[[family$family]]
    DBI::dbExecute(con, "SET threads = 1")
    one <- key(fit(dp_table_source(con, "rows"), family, formula))
    DBI::dbExecute(con, "SET threads = 4")
    cases <- list(four = key(fit(dp_table_source(con, "rows"), family, formula)),
                  shuffled = key(fit(dp_table_source(con, "shuffled"), family, formula)),
                  parquet = key(fit(parquet, family, formula)),
                  parquet_con = key(fit(dp_table_source(con, file = parquet), family, formula)))
    for (k in names(cases)) expect_identical(cases[[k]], one, label = paste(family$family, k))
  }
})

test_that("on blank rows the releases are pure noise, the in-memory fit's to the bit at the same seed", {
  skip_if_compiled_only()
  skip_if_not_installed("duckdb")
  d <- table_rows(500)
  d$w <- 0
  con <- table_con(d)
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
  frame <- d
  frame$g <- factor(frame$g, levels = table_levels$g)
  for (family in list(binomial(), gaussian(), poisson())) {
    formula <- table_formula[[family$family]]
    set.seed(3)
    table <- suppressWarnings(dp_glm(formula, dp_table_source(con, "rows"), family = family, weights = w,
                                     epsilon = 1, delta = 1e-5, method = "newton", bounds = table_bounds,
                                     levels = table_levels, inference = TRUE, trace = TRUE))
    set.seed(3)
    memory <- suppressWarnings(dp_glm(formula, frame, family = family, weights = w, epsilon = 1, delta = 1e-5,
                                      method = "newton", bounds = table_bounds, inference = TRUE, trace = TRUE))
    for (k in c("coefficients", "scaled_coefficients", "privacy", "trace", "n", "xlevels")) {
      expect_identical(table[[k]], memory[[k]], label = paste(family$family, k))
    }
    expect_identical(table$inference, memory$inference, label = family$family)
  }
})

test_that("a fit agrees with the in-memory fit on the same rows and seed, and predicts on a data frame", {
  skip_if_compiled_only()
  skip_if_not_installed("duckdb")
  d <- table_rows(3000)
  con <- table_con(d)
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
  frame <- d
  frame$g <- factor(frame$g, levels = table_levels$g)
  for (family in list(binomial(), gaussian(), poisson())) {
    formula <- table_formula[[family$family]]
    set.seed(5)
    table <- suppressWarnings(dp_glm(formula, dp_table_source(con, "rows"), family = family, weights = w,
                                     epsilon = 4, delta = 1e-6, method = "newton", bounds = table_bounds,
                                     levels = table_levels, inference = TRUE))
    set.seed(5)
    memory <- suppressWarnings(dp_glm(formula, frame, family = family, weights = w, epsilon = 4, delta = 1e-6,
                                      method = "newton", bounds = table_bounds, inference = TRUE))
    expect_equal(table$coefficients, memory$coefficients, tolerance = 1e-7, label = family$family)
    expect_equal(vcov(table), vcov(memory), tolerance = 1e-6, label = family$family)
    new <- frame[1:20, ]
    expect_equal(predict(table, new, type = "response"), predict(memory, new, type = "response"),
                 tolerance = 1e-7, label = family$family)
    # on the table itself: one value per row in the table's order, NA where
    # a row lacks a value or has an undeclared level, as on the data frame
    for (type in c("link", "response")) {
      got <- predict(memory, dp_table_source(con, "rows"), type = type, se.fit = TRUE)
      want <- predict(memory, frame, type = type, se.fit = TRUE)
      expect_equal(got$fit, unname(want$fit), tolerance = 1e-13, label = paste(family$family, type))
      expect_equal(got$se.fit, unname(want$se.fit), tolerance = 1e-13, label = paste(family$family, type))
    }
  }
})

test_that("a declared factor may be text, logical or numbers, its levels matched by value", {
  skip_if_compiled_only()
  skip_if_not_installed("duckdb")
  d <- table_rows(400)
  d$gl <- d$a > 2
  d$gn <- as.double(match(d$g, table_levels$g))
  d$gl_text <- ifelse(d$gl, "TRUE", "FALSE")
  d$gn_text <- as.character(d$gn)
  con <- table_con(d)
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
  fit <- function(formula, levels) {
    set.seed(9)
    suppressWarnings(dp_glm(formula, dp_table_source(con, "rows"), epsilon = 2, delta = 1e-6, method = "newton",
                            bounds = table_bounds, levels = levels))
  }
  typed <- fit(yb ~ b + gl + gn, list(gl = c("FALSE", "TRUE"), gn = c("1", "2", "3")))
  text <- fit(yb ~ b + gl_text + gn_text, list(gl_text = c("FALSE", "TRUE"), gn_text = c("1", "2", "3")))
  expect_identical(unname(typed$coefficients), unname(text$coefficients))
  expect_identical(typed$privacy, text$privacy)
})

test_that("bad input is refused by name before any charge", {
  skip_if_compiled_only()
  skip_if_not_installed("duckdb")
  d <- table_rows(300)
  d$txt <- "x"
  d$day <- as.Date("2020-01-01") + seq_len(nrow(d))
  d$e <- factor(d$g, levels = table_levels$g)
  con <- table_con(d)
  # the test closes it itself at the end
  on.exit(if (DBI::dbIsValid(con)) DBI::dbDisconnect(con, shutdown = TRUE))
  book <- dp_ledger(100, 1e-4)
  call <- function(formula = yb ~ a + b + g, data = dp_table_source(con, "rows"), family = binomial(),
                   bounds = table_bounds, levels = table_levels, method = "newton", weights = NULL) {
    # weights name a column: passed as the string itself
    do.call(dp_glm, c(list(formula, data, family = family, epsilon = 1, delta = 1e-6, method = method,
                           bounds = bounds, levels = levels, ledger = book),
                      if (!is.null(weights)) list(weights = weights)))
  }
  cases <- case_table(c("code", "error"),
    list("missing table", quote(call(data = dp_table_source(con, "nothere"))), "table \"nothere\", which is not"),
    list("missing column", quote(call(yb ~ a + zz)), "not in the table: `zz`"),
    list("missing file", quote(call(data = "/nonexistent/x.parquet")), "does not exist"),
    list("text without levels", quote(call(yb ~ a + txt)), "`txt` is text: declare its levels"),
    list("text response", quote(call(txt ~ a, family = gaussian())), "`txt` must be numeric"),
    list("text weights", quote(call(weights = "txt")), "`txt` must be numeric for weights"),
    list("no bound", quote(call(bounds = list(a = c(-2, 6)))), "`b` has none"),
    list("no response bound", quote(call(yg ~ a, family = gaussian(), bounds = list(a = c(0, 1)))), "`yg` has none"),
    list("text count", quote(call(txt ~ a + b, family = poisson())), "`txt` must be numeric for a poisson"),
    list("interaction", quote(call(yb ~ a * g)), "`a:g` is an interaction"),
    list("a function of a column", quote(call(yb ~ log(b))), "`log\\(b\\)` is not one"),
    list("sgd", quote(call(method = "sgd")), "method = \"newton\" only"),
    list("binomial levels", quote(call(levels = list(g = table_levels$g, yb = c("a", "b", "c")))),
         "two levels"),
    list("a date as a number", quote(call(yb ~ a + day)), "`day` must be numeric, or a factor declared"),
    list("a date as a factor", quote(call(yb ~ a + day, levels = list(day = "2020-01-01"))),
         "`day` must be text or whole numbers"),
    list("an enumerated level not declared", quote(call(yb ~ a + e, levels = list(e = c("u", "v")))),
         "`e` has a level outside `levels\\$e`: \"w\""))
  for (case in cases) {
    expect_error(eval(case$code), case$error, label = case$label)
    expect_identical(summary(book)$spent, 0, label = case$label)
  }
})

test_that("a connection that drops mid-fit: nothing charged before the charge, the whole budget after it", {
  skip_if_compiled_only()
  skip_if_not_installed("duckdb")
  ns <- asNamespace("Quorvantis")
  d <- table_rows(300)
  fit <- function(con, book) {
    suppressWarnings(dp_glm(yb ~ a + b + g, dp_table_source(con, "rows"), epsilon = 1, delta = 1e-6,
                            method = "newton", bounds = table_bounds, levels = table_levels, ledger = book))
  }
  con <- table_con(d)
  whole <- dp_ledger(100, 1e-4)
  fit(con, whole)
  DBI::dbDisconnect(con, shutdown = TRUE)
  full <- summary(whole)$spent
  expect_gt(full, 0)
  # dropped while the schema is read (before the first pass), or after the
  # k-th of the seven releases (the warm start's and six steps')
  for (k in c(0, 1, 3, 6)) {
    con <- table_con(d)
    book <- dp_ledger(100, 1e-4)
    seen <- 0
    drop <- function() {
      seen <<- seen + 1
      if (seen == max(k, 1) && DBI::dbIsValid(con)) DBI::dbDisconnect(con, shutdown = TRUE)
    }
    at <- if (k == 0) "table_plan" else "release"
    suppressMessages(trace(at, exit = as.call(list(drop)), where = ns, print = FALSE))
    err <- tryCatch(fit(con, book), error = identity)
    suppressMessages(untrace(at, where = ns))
    if (DBI::dbIsValid(con)) DBI::dbDisconnect(con, shutdown = TRUE)
    label <- paste("dropped after", if (k == 0) "the schema" else paste(k, "releases"))
    expect_s3_class(err, "quorvantis_table_error")
    if (k == 0) {
      expect_match(conditionMessage(err), "connection is no longer valid.*nothing was charged", label = label)
      expect_identical(summary(book)$spent, 0, label = label)
    } else {
      expect_match(conditionMessage(err), "connection is no longer valid.*whole budget was charged.*is spent",
                   label = label)
      expect_identical(summary(book)$spent, full, label = label)
    }
  }
})
