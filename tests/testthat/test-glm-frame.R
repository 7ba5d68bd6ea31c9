# dp_glm()'s front end: blank rows, public terms and factors, weights,
# subset and contrasts, public bounds, offsets and the warnings for
# unbounded columns.

test_that("blank rows (missing values, zero weight, outside the subset) count as zero gradients", {
  skip_if_compiled_only()
  d <- toy()
  d$w <- rep(c(1, 0.25, 0.5, 0), length.out = nrow(d))
  d$a[c(3, 9)] <- NA
  d$g[20] <- NA
  d$yb[30] <- NA
  unit <- unit_bounds(d, c("a", "b"))
  x <- centred(model.matrix(~ a + b + g, model.frame(~ a + b + g, d, na.action = na.pass)))
  # one full-batch sgd step from zero is minus the long-hand mean over nrow(d) rows
  step <- function(weight) {
    total <- numeric(ncol(x))
    for (i in seq_len(nrow(d))) {
      if (weight[i] == 0 || anyNA(x[i, ]) || is.na(d$yb[i])) next
      g <- weight[i] * (0.5 - d$yb[i]) * x[i, ]
      norm <- sqrt(sum(g^2))
      total <- total + if (norm > 0.7) g * (0.7 / norm) else g
    }
    own_basis(-total / nrow(d))
  }
  fit <- function(...) {
    coef(dp_glm(yb ~ a + b + g, d, delta = 1e-5, noise_multiplier = 0, max_norm = 0.7, sample_rate = 1,
                steps = 1, optimizer = "sgd", learning_rate = 1, average = FALSE, bounds = unit,
                progress = FALSE, ...))
  }
  outside <- seq_len(nrow(d)) %in% 50:60
  cases <- case_table(c("fit", "weight"),
    list("missing values", fit(), rep(1, nrow(d))),
    list("na.omit", fit(na.action = na.omit), rep(1, nrow(d))),
    list("weights", fit(weights = w), d$w),
    list("subset", fit(subset = !(seq_len(nrow(d)) %in% 50:60)), 1 - outside),
    list("weights and subset", fit(weights = w, subset = -(50:60)), d$w * (1 - outside)))
  for (case in cases) {
    expect_equal(unname(case$fit), unname(step(case$weight)), tolerance = 1e-12, label = case$label)
  }
  one <- dp_glm(yb ~ a + b + g, d, delta = 1e-5, noise_multiplier = 1, bounds = unit, progress = FALSE)
  expect_identical(one$n, nrow(d))
  expect_identical(nobs(one), nrow(d))
})

test_that("a blank row adds exactly nothing: fits differing only in it are identical", {
  skip_if_compiled_only()
  d <- toy(300)
  d$w <- 1
  blanks <- list(missing = function(d) { d$a[5] <- NA; d },
                 weight = function(d) { d$w[5] <- 0; d$a[5] <- 1e300; d },
                 response = function(d) { d$yb[5] <- NA; d$b[5] <- -7; d })
  # without bounds, so that the blank rows' values reach the fit unclamped
  fits <- lapply(blanks, function(blank) {
    set.seed(8)
    coef(expect_unbounded(dp_glm(yb ~ a + b + g, blank(d), weights = w, delta = 1e-5, noise_multiplier = 1,
                                 max_norm = 0.7, progress = FALSE)))
  })
  expect_identical(fits$weight, fits$missing)
  expect_identical(fits$response, fits$missing)
})

test_that("one row's odd value blanks its row instead of deciding whether the fit runs", {
  skip_if_compiled_only()
  d <- toy(300)
  d$w <- 1
  d$yc <- d$yp
  # each change in row 5 against the row made blank by a missing feature
  cases <- case_table(c("family", "response", "change"),
    list("binomial response 2", binomial(), "yb", function(d) { d$yb[5] <- 2; d }),
    list("binomial response 0.5", binomial(), "yb", function(d) { d$yb[5] <- 0.5; d }),
    list("Poisson response -1", poisson(), "yc", function(d) { d$yc[5] <- -1; d }),
    list("weight 1.5", binomial(), "yb", function(d) { d$w[5] <- 1.5; d }),
    list("weight NA", binomial(), "yb", function(d) { d$w[5] <- NA; d }),
    list("weight NaN", gaussian(), "yg", function(d) { d$w[5] <- NaN; d }))
  fit <- function(data, family, response) {
    set.seed(8)
    suppressWarnings(coef(dp_glm(reformulate(c("a", "b", "g"), response), data, family = family,
                                 weights = w, delta = 1e-5, noise_multiplier = 1, max_norm = 0.7,
                                 steps = 50, progress = FALSE)))
  }
  blank <- d
  blank$a[5] <- NA
  for (case in cases) {
    expect_identical(fit(case$change(d), case$family, case$response), fit(blank, case$family, case$response),
                     label = case$label)
  }
})

test_that("contrasts, subset, weights and factor-making terms read public values in the data's own units", {
  skip_if_compiled_only()
  d <- toy(300)
  d$price <- 8e5 * d$b
  d$k <- rep(1:3, 100)
  quiet <- function(...) suppressWarnings(dp_glm(..., delta = 1e-5, noise_multiplier = 0, max_norm = 1e6,
                                                 sample_rate = 1, steps = 1, optimizer = "sgd",
                                                 learning_rate = 1, average = FALSE, progress = FALSE))
  # a contrast computed from the rows takes the value it has on no rows
  # (base 1), so blanking a row cannot flip it
  formula <- yb ~ a + C(g, contr.treatment(3, base = which.max(table(g))))
  d$g[1:60] <- "r"
  fits <- lapply(list(held = d, blanked = d[-(1:60), ]), function(data) quiet(formula, data))
  for (f in fits) {
    expect_identical(unname(f$contrasts[[1]]), unname(contr.treatment(3)))
    expect_identical(names(coef(f))[3:4], paste0(attr(terms(formula), "term.labels")[2], 2:3))
  }
  # subset and weights read the unscaled column; cut() and factor() their
  # constants in the column's units: one full-batch step from zero against
  # its long-hand value on the same rows
  bounds <- list(a = c(0, 1), price = c(0, 8e5), k = c(1, 3))
  step <- function(x, y, w) {
    x <- centred(x)
    own_basis(-colSums(w * (0.5 - y) * x) / nrow(x))
  }
  cases <- case_table(c("fit", "x", "w"),
    list("subset", quiet(yb ~ a + price, d, bounds = bounds, subset = price > 4e5),
         cbind(1, d$a, d$b), as.numeric(d$price > 4e5)),
    list("weights", quiet(yb ~ a + price, d, bounds = bounds, weights = price / 8e5), cbind(1, d$a, d$b), d$b),
    list("cut()", quiet(yb ~ cut(price, c(0, 4e5, 8e5)), d, bounds = bounds),
         cbind(1, d$price > 4e5), rep(1, 300)),
    list("factor(levels =)", quiet(yb ~ factor(k, levels = 1:3), d, bounds = bounds),
         cbind(1, d$k == 2, d$k == 3), rep(1, 300)))
  for (case in cases) {
    expect_equal(unname(case$fit$scaled_coefficients), step(case$x, d$yb, case$w), tolerance = 1e-12,
                 label = case$label)
  }
  # predict() reads cut()'s breaks in the column's units too
  binned <- cases[[3]]$fit
  expect_equal(unname(predict(binned, data.frame(price = c(1e5, 5e5, 9e5)))),
               coef(binned)[[1]] + c(0, 1, 1) * coef(binned)[[2]], tolerance = 1e-12)
})

test_that("terms set up from the rows are refused unless their parameters are constants", {
  skip_if_compiled_only()
  d <- toy(200)
  refused <- list("scale(a)", "poly(a, 2)", "splines::ns(a, df = 3)", "splines::bs(a, knots = 0.5)",
                  "scale(a, center = mean(b))")
  for (term in refused) {
    f <- stats::as.formula(paste("yb ~ b +", term))
    expect_error(dp_glm(f, d, delta = 1e-5, noise_multiplier = 1, progress = FALSE),
                 sprintf("the term `%s` is set up from the rows", term), fixed = TRUE, label = term)
  }
  # with constants, the same coefficients as the column computed long-hand
  knots <- c(0.3, 0.6)
  basis <- splines::ns(d$a, knots = knots, Boundary.knots = c(0, 1))
  d$s1 <- basis[, 1]; d$s2 <- basis[, 2]; d$s3 <- basis[, 3]
  d$z <- (d$a - 0.5) / 0.25
  d$a2 <- d$a^2
  cases <- case_table(c("given", "by_hand"),
    list("scale", yb ~ scale(a, center = 0.5, scale = 0.25), yb ~ z),
    list("raw poly", yb ~ poly(a, 2, raw = TRUE), yb ~ a + a2),
    list("ns with knots", yb ~ splines::ns(a, knots = c(0.3, 0.6), Boundary.knots = c(0, 1)), yb ~ s1 + s2 + s3))
  for (case in cases) {
    set.seed(1)
    given <- dp_glm(case$given, d, delta = 1e-5, noise_multiplier = 1, bounds = unit_bounds(d, "a"),
                    progress = FALSE)
    # the long-hand columns enter as they are, as the term makes them
    set.seed(1)
    by_hand <- expect_unbounded(dp_glm(case$by_hand, d, delta = 1e-5, noise_multiplier = 1, progress = FALSE))
    expect_equal(unname(coef(given)), unname(coef(by_hand)), tolerance = 1e-12, label = case$label)
    expect_equal(unname(predict(given, d[1:5, ])), unname(predict(by_hand, d[1:5, ])), tolerance = 1e-12,
                 label = case$label)
  }
})

test_that("a factor made inside the formula keeps the levels it has without rows, or is refused", {
  skip_if_compiled_only()
  d <- toy(200)
  d$k <- sample(c(2, 5, 9), nrow(d), TRUE)
  d$cls <- sample(1:3, nrow(d), TRUE)
  refused <- case_table(c("formula", "term", "family"),
    list("factor of numbers", yb ~ a + factor(k), "factor(k)", "binomial"),
    list("cut into 3", yb ~ cut(a, 3), "cut(a, 3)", "binomial"),
    list("droplevels", yb ~ a + droplevels(g), "droplevels(g)", "binomial"),
    list("character", yb ~ a + as.character(g), "as.character(g)", "binomial"),
    list("multinomial response", factor(cls) ~ a, "factor(cls)", "multinomial"))
  for (case in refused) {
    expect_error(dp_glm(case$formula, d, family = case$family, delta = 1e-5, noise_multiplier = 1, steps = 5,
                        progress = FALSE),
                 sprintf("the term `%s` makes a factor whose levels would be the values in the rows", case$term),
                 fixed = TRUE, label = case$label)
  }
  # levels given as constants, or those declared, are kept whatever the rows hold
  kept <- case_table(c("formula", "names"),
    list("factor with levels", yb ~ a + factor(k, levels = c(2, 5, 9, 31)),
         c("(Intercept)", "a", paste0("factor(k, levels = c(2, 5, 9, 31))", c(5, 9, 31)))),
    list("cut at breaks", yb ~ cut(a, breaks = c(0, 0.5, 1)), c("(Intercept)", "cut(a, breaks = c(0, 0.5, 1))(0.5,1]")),
    list("relevel", yb ~ relevel(g, "q"), c("(Intercept)", paste0("relevel(g, \"q\")", c("p", "r")))),
    list("addNA keeps its NA level", yb ~ addNA(g), c("(Intercept)", paste0("addNA(g)", c("q", "r", NA)))),
    list("C() keeps its contrasts", yb ~ C(g, "contr.sum"), c("(Intercept)", paste0("C(g, \"contr.sum\")", 1:2))))
  unit <- unit_bounds(d, "a")
  for (case in kept) {
    fit <- dp_glm(case$formula, d, delta = 1e-5, noise_multiplier = 1, steps = 5, bounds = unit, progress = FALSE)
    expect_identical(names(coef(fit)), case$names, label = case$label)
  }
  # a value outside the given levels makes its row blank: as if it were missing
  fits <- lapply(c(31, NA), function(v) {
    d$k[3] <- v
    set.seed(3)
    dp_glm(yb ~ a + factor(k, levels = c(2, 5, 9)), d, delta = 1e-5, noise_multiplier = 1, bounds = unit,
           progress = FALSE)
  })
  expect_identical(coef(fits[[1]]), coef(fits[[2]]))
})

test_that("a row with an infinite value is blank whatever the term, splines included", {
  skip_if_compiled_only()
  d <- toy(200)
  f <- yb ~ b + splines::ns(a, knots = c(0.3, 0.6), Boundary.knots = c(0, 1))
  # without bounds, which would clamp an infinite value: the spline reads the
  # column as it is
  fits <- lapply(c(Inf, -Inf, NA), function(v) {
    d$a[3] <- v
    set.seed(2)
    expect_unbounded(dp_glm(f, d, delta = 1e-5, noise_multiplier = 1, progress = FALSE))
  })
  # a blank row is one whose value is missing
  expect_identical(coef(fits[[1]]), coef(fits[[3]]))
  expect_identical(coef(fits[[2]]), coef(fits[[3]]))
})

test_that("a term that is not finite on a row of finite values blanks that row alone", {
  skip_if_compiled_only()
  d <- toy(200)
  # log(0) is -Inf and log(-1) NaN in the model matrix; 1 / a at a = 0 Inf
  cases <- case_table(c("formula", "value"),
    list("log of 0", yb ~ log(a) + b, 0),
    list("log of a negative value", yb ~ log(a) + b, -1),
    list("1 / 0", yb ~ I(1 / a) + b, 0))
  for (case in cases) {
    fits <- lapply(c(case$value, NA), function(v) {
      d$a[7] <- v
      set.seed(4)
      coef(suppressWarnings(dp_glm(case$formula, d, delta = 1e-5, noise_multiplier = 1, steps = 40,
                                   progress = FALSE)))
    })
    expect_identical(fits[[1]], fits[[2]], label = case$label)
  }
})

test_that("public bounds clamp and scale columns inside the fit; coefficients come back in own units", {
  skip_if_compiled_only()
  set.seed(21)
  n <- 600
  d <- data.frame(area = runif(n, 300, 4500), rooms = sample(1:9, n, TRUE))
  d$price <- 2e4 + 150 * d$area + 8000 * d$rooms + rnorm(n, sd = 2e4)
  d$area[1:3] <- c(-10, 6000, 1e5)  # outside the bounds: clamped
  b <- list(area = c(0, 5000), rooms = c(0, 10), price = c(0, 1e6))
  # long-hand: the columns clamped and scaled by hand
  scaled <- d
  for (v in names(b)) scaled[[v]] <- (pmin(pmax(d[[v]], b[[v]][1]), b[[v]][2]) - b[[v]][1]) / diff(b[[v]])
  args <- list(family = gaussian(), delta = 1e-5, noise_multiplier = 1, progress = FALSE)
  set.seed(4)
  fit <- do.call(dp_glm, c(list(price ~ area + rooms, d, bounds = b), args))
  # the oracle is fitted without bounds, on the columns scaled long-hand
  set.seed(4)
  by_hand <- expect_unbounded(do.call(dp_glm, c(list(price ~ area + rooms, scaled), args)))
  s <- coef(by_hand)
  own <- c("(Intercept)" = 1e6 * s[["(Intercept)"]], area = 1e6 * s[["area"]] / 5000,
           rooms = 1e6 * s[["rooms"]] / 10)
  expect_equal(coef(fit), own, tolerance = 1e-12)
  expect_identical(fit$scaled_coefficients, coef(by_hand))
  new <- data.frame(area = c(1000, 7000), rooms = c(2, 5))
  expect_equal(unname(predict(fit, new)),
               c(own[[1]] + 1000 * own[[2]] + 2 * own[[3]], own[[1]] + 5000 * own[[2]] + 5 * own[[3]]),
               tolerance = 1e-12)
  # a term not linear in a bounded column stays on the scaled column, and says so
  set.seed(4)
  curved <- do.call(dp_glm, c(list(price ~ log1p(area) + rooms, d, bounds = b), args))
  expect_identical(curved$scaled_terms, "area")
  expect_equal(curved$coefficients[["log1p(area)"]], 1e6 * curved$scaled_coefficients[["log1p(area)"]],
               tolerance = 1e-12)
  expect_match(paste(capture.output(print(summary(curved))), collapse = "\n"),
               "coefficients of terms in `area` are per unit of the column scaled to [0, 1]", fixed = TRUE)
  expect_equal(unname(predict(curved, new[1, ])),
               1e6 * sum(curved$scaled_coefficients * c(1, log1p(0.2), 0.2)), tolerance = 1e-12)
  # the bounds are public and stored; nothing about the rows is
  expect_identical(fit$bounds, b)
  cases <- case_table(c("bounds", "message"),
    list("reversed", list(area = c(5, 1)), "`bounds$area` must be c(lower, upper), two finite numbers with lower < upper"),
    list("not a list", c(0, 1), "`bounds` must be NULL or a named list of c(lower, upper)"))
  for (case in cases) {
    expect_error(do.call(dp_glm, c(list(price ~ area, d, bounds = case$bounds), args)), case$message,
                 fixed = TRUE, label = case$label)
  }
  # one list serves several models: bounds of columns the model does not
  # read are left out, and not stored
  set.seed(4)
  reused <- do.call(dp_glm, c(list(price ~ area, d, bounds = c(b, list(zz = c(0, 1)))), args))
  expect_identical(reused$bounds, b[c("area", "price")])
  d$sold <- rbinom(n, 1, 0.5)
  expect_error(dp_glm(sold ~ area, d, bounds = list(sold = c(0, 1)), delta = 1e-5, noise_multiplier = 1),
               "only a gaussian() response may be bounded", fixed = TRUE)
})

test_that("an offset enters the linear predictor with no coefficient, a bounded column in its own units", {
  skip_if_compiled_only()
  d <- toy(200)
  d$e <- runif(200, 1, 10)
  d$e[1] <- 20  # above its bound: clamped to 10 when bounded
  x <- centred(model.matrix(~ a + b, d))
  # one full-batch step from zero: mu = exp(offset)
  step <- function(exposure) own_basis(-colSums((exposure - d$yp) * x) / nrow(d))
  fit <- function(...) {
    coef(dp_glm(yp ~ a + b + offset(log(e)), d, family = poisson(), delta = 1e-5, noise_multiplier = 0,
                max_norm = 1e6, sample_rate = 1, steps = 1, optimizer = "sgd", learning_rate = 1,
                average = FALSE, progress = FALSE, ...))
  }
  unit <- list(a = c(0, 1), b = c(0, 1))
  cases <- case_table(c("fit", "exposure"),
    list("unbounded", fit(bounds = unit), d$e),
    list("bounded exposure", fit(bounds = c(unit, list(e = c(1, 10)))), pmin(d$e, 10)))
  for (case in cases) {
    expect_equal(unname(case$fit), unname(step(case$exposure)), tolerance = 1e-12, label = case$label)
  }
  # predict() adds the offset of newdata, clamped as in the fit
  bounded <- dp_glm(yp ~ a + b + offset(log(e)), d, family = poisson(), delta = 1e-5, noise_multiplier = 0,
                    bounds = c(unit, list(e = c(1, 10))), steps = 10, progress = FALSE)
  new <- data.frame(a = c(0.2, 0.7), b = c(0.5, 0.1), e = c(2, 50))
  expect_equal(unname(predict(bounded, new)),
               drop(cbind(1, new$a, new$b) %*% coef(bounded)) + log(c(2, 10)), tolerance = 1e-12)
  # a row whose offset is not finite is blank
  zero <- d
  zero$e[7] <- 0
  blank <- d
  blank$a[7] <- NA
  same <- lapply(list(zero, blank), function(data) {
    set.seed(3)
    coef(dp_glm(yp ~ a + b + offset(log(e)), data, family = poisson(), delta = 1e-5, noise_multiplier = 1,
                bounds = unit, steps = 20, progress = FALSE))
  })
  expect_identical(same[[1]], same[[2]])
})

test_that("warnings name numeric columns left without bounds and a delta near 1 / n, and nothing of the rows", {
  skip_if_compiled_only()
  d <- toy(300)
  fit <- function(...) dp_glm(..., noise_multiplier = 1, steps = 5, progress = FALSE)
  expect_warning(fit(yb ~ a + b + g, d, delta = 1e-5),
                 "numeric columns without `bounds` are taken as they are, on a scale the defaults take to be [0, 1]: `a`, `b`",
                 fixed = TRUE)
  expect_warning(fit(yg ~ a + cut(b, c(0, 0.5, 1)), d, family = gaussian(), delta = 1e-5, bounds = list(a = c(0, 1))),
                 "numeric column without `bounds` is taken as it is, on a scale the defaults take to be [0, 1]: `yg`",
                 fixed = TRUE)
  # a binomial or Poisson response, a factor and a factor made of a column need none
  expect_silent(fit(yp ~ a + g + cut(b, c(0, 0.5, 1)), d, family = poisson(), delta = 1e-5,
                    bounds = list(a = c(0, 1))))
  # nor a column that the formula takes out
  expect_silent(fit(yb ~ . - b - yg - yp, d, delta = 1e-5, bounds = list(a = c(0, 1))))
  expect_warning(fit(yb ~ a, d, delta = 1e-3, bounds = list(a = c(0, 1))),
                 "`delta` = 0.001 is not well below 1 / n = 0.00333 for n = 300 rows", fixed = TRUE)
  expect_silent(fit(yb ~ a, d, delta = 1 / 3000, bounds = list(a = c(0, 1))))
})
