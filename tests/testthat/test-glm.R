# dp_glm(): the models
# against glm() and hand-computed gradients and links, privacy bookkeeping,
# reproducibility and refusals.

# A small data set with features on [0, 1], a factor and responses for the
# three families.
toy <- function(n = 120, seed = 3) {
  set.seed(seed)
  d <- data.frame(a = runif(n), b = runif(n), g = factor(sample(c("p", "q", "r"), n, TRUE)))
  eta <- -0.5 + 1.5 * d$a - d$b + 0.5 * (d$g == "q")
  d$yb <- rbinom(n, 1, plogis(eta))
  d$yg <- 0.3 + 0.4 * d$a - 0.2 * d$b + rnorm(n, sd = 0.1)
  d$yp <- rpois(n, exp(eta))
  d
}

test_that("one step of each family is the long-hand mean of the clipped (mu - y) x", {
  skip_if_compiled_only()
  d <- toy()
  x <- model.matrix(~ a + b + g, d)
  cases <- case_table(c("family", "response", "mean"),
    list("logistic", binomial(), "yb", plogis),
    list("linear", gaussian(), "yg", identity),
    list("Poisson", poisson(), "yp", exp))
  for (case in cases) {
    for (C in c(Inf, 0.5)) {
      theta <- numeric(ncol(x))
      total <- numeric(ncol(x))
      for (i in seq_len(nrow(x))) {
        g <- (case$mean(sum(x[i, ] * theta)) - d[[case$response]][i]) * x[i, ]
        norm <- sqrt(sum(g^2))
        total <- total + if (norm > C) g * (C / norm) else g
      }
      f <- stats::as.formula(paste(case$response, "~ a + b + g"))
      fit <- dp_glm(f, d, family = case$family, delta = 1e-5, noise_multiplier = 0,
                    max_norm = C, sample_rate = 1, steps = 1, optimizer = "sgd",
                    learning_rate = 1, average = FALSE, progress = FALSE)
      expect_equal(unname(coef(fit)), unname(-total / nrow(x)), tolerance = 1e-12,
                   label = paste(case$label, "C =", C))
    }
  }
})

test_that("without noise or clipping the fit approaches glm()'s for every family", {
  skip_if_compiled_only()
  d <- toy(300)
  cases <- case_table(c("family", "formula"),
    list("logistic", binomial(), yb ~ a + b + g),
    list("linear", gaussian(), yg ~ a + b + g),
    list("Poisson", poisson(), yp ~ a + b + g))
  for (case in cases) {
    fit <- dp_glm(case$formula, d, family = case$family, delta = 1e-5, noise_multiplier = 0,
                  max_norm = Inf, sample_rate = 1, steps = 3000, learning_rate = 0.05,
                  progress = FALSE)
    reference <- coef(glm(case$formula, case$family, d))
    expect_equal(coef(fit), reference, tolerance = 1e-3, label = case$label)
    expect_identical(fit$privacy$epsilon, Inf)
  }
})

test_that("the epsilon spent never exceeds the budget and fits repeat under set.seed()", {
  skip_if_compiled_only()
  d <- toy(700)
  cases <- case_table(c("epsilon", "sample_rate", "epochs", "steps"),
    list("small budget", 0.1, 0.05, 1, 20),
    list("default batches", 1, NULL, 5, 50),
    list("full batch", 3, 1, 10, 10))
  for (case in cases) {
    args <- list(yb ~ a + b + g, d, epsilon = case$epsilon, delta = 1e-5, epochs = case$epochs,
                 progress = FALSE)
    args$sample_rate <- case$sample_rate
    set.seed(42)
    one <- do.call(dp_glm, args)
    set.seed(42)
    two <- do.call(dp_glm, args)
    expect_identical(one$coefficients, two$coefficients, label = case$label)
    p <- one$privacy
    expect_lte(p$epsilon, case$epsilon, label = case$label)
    expect_gte(p$epsilon, 0.99 * case$epsilon, label = case$label)
    expect_identical(p$steps, case$steps, label = case$label)
    expect_identical(names(p), c("epsilon", "delta", "noise_multiplier", "steps", "sample_rate",
                                 "max_norm", "accountant", "neighbours"))
  }
  set.seed(43)
  other <- dp_glm(yb ~ a + b + g, d, epsilon = 1, delta = 1e-5, progress = FALSE)
  expect_false(identical(other$coefficients, one$coefficients))
})

test_that("predict() is the long-hand linear predictor and its inverse link", {
  skip_if_compiled_only()
  d <- toy()
  set.seed(1)
  fit <- dp_glm(yp ~ a + b + g, d, family = poisson(), delta = 1e-5, noise_multiplier = 1,
                progress = FALSE)
  b <- coef(fit)
  new <- data.frame(a = c(0.2, 0.9, NA), b = c(0.5, 0, 1), g = factor(c("r", "p", "q")))
  eta <- c(b[["(Intercept)"]] + 0.2 * b[["a"]] + 0.5 * b[["b"]] + b[["gr"]],
           b[["(Intercept)"]] + 0.9 * b[["a"]],
           NA)
  expect_equal(unname(predict(fit, new)), eta, tolerance = 1e-14)
  expect_equal(unname(predict(fit, new, type = "response")), exp(eta), tolerance = 1e-14)
  expect_identical(names(b), c("(Intercept)", "a", "b", "gq", "gr"))
  expect_identical(coef(fit), fit$coefficients)
  expect_error(predict(fit), "`newdata` must be a data frame")
  expect_error(predict(fit, new, type = "probability"), "`type` must be one of \"link\", \"response\"")
})

test_that("print() and summary() state the coefficients and the privacy spent", {
  skip_if_compiled_only()
  d <- toy(700)
  set.seed(2)
  fit <- dp_glm(yb ~ a + b, d, epsilon = 1, delta = 1e-5, progress = FALSE)
  expect_s3_class(fit, "dp_glm")
  p <- fit$privacy
  printed <- paste(capture.output(print(fit)), collapse = "\n")
  expect_match(printed, sprintf("epsilon = %s, delta = 1e-05", format(signif(p$epsilon, 4))), fixed = TRUE)
  s <- summary(fit)
  expect_s3_class(s, "summary.dp_glm")
  expect_identical(s$coefficients[, "Estimate"], coef(fit))
  text <- paste(capture.output(print(s)), collapse = "\n")
  for (part in c(sprintf("noise multiplier %s", format(signif(p$noise_multiplier, 4))),
                 sprintf("%d steps", p$steps), "pld accounting", "neighbours: add/remove",
                 sprintf("clipping bound %s", format(p$max_norm)), "not hardened", "n = 700")) {
    expect_match(text, part, fixed = TRUE)
  }
})

test_that("rows with missing values follow na.action", {
  skip_if_compiled_only()
  d <- toy()
  d$a[c(3, 9)] <- NA
  set.seed(4)
  fit <- dp_glm(yb ~ a + b, d, delta = 1e-5, noise_multiplier = 1, progress = FALSE)
  expect_identical(fit$n, 118L)
  set.seed(4)
  same <- dp_glm(yb ~ a + b, d[-c(3, 9), ], delta = 1e-5, noise_multiplier = 1, progress = FALSE)
  expect_identical(coef(fit), coef(same))
  expect_error(dp_glm(yb ~ a + b, d, delta = 1e-5, noise_multiplier = 1, na.action = na.fail),
               "missing values")
})

test_that("bad input is refused with a message naming the argument", {
  skip_if_compiled_only()
  d <- toy(30)
  d$when <- Sys.Date() + 1:30
  d$items <- I(as.list(1:30))
  d$three <- factor(rep(c("x", "y", "z"), 10))
  d$count <- d$yp + 1
  fit <- function(...) dp_glm(..., progress = FALSE)
  cases <- case_table(c("call", "message"),
    list("negative epsilon", quote(fit(yb ~ a, d, epsilon = -1, delta = 1e-5)),
         "`epsilon` must be a single finite number > 0, not -1"),
    list("delta of 1", quote(fit(yb ~ a, d, epsilon = 1, delta = 1)),
         "`delta` must be a single number in (0, 1), not 1"),
    list("delta of 0", quote(fit(yb ~ a, d, epsilon = 1, delta = 0)),
         "`delta` must be a single number in (0, 1), not 0"),
    list("no budget", quote(fit(yb ~ a, d, delta = 1e-5)),
         "`epsilon` must be given, or `noise_multiplier` given instead, not NULL"),
    list("two budgets", quote(fit(yb ~ a, d, epsilon = 1, delta = 1e-5, noise_multiplier = 1)),
         "`epsilon` must be NULL when `noise_multiplier` is given, not 1"),
    list("counts as binomial", quote(fit(count ~ a, d, epsilon = 1, delta = 1e-5)),
         "the response `count` must be 0/1, logical or a factor with two levels for binomial()"),
    list("three levels", quote(fit(three ~ a, d, epsilon = 1, delta = 1e-5)),
         "the response `three` must be 0/1, logical or a factor with two levels for binomial()"),
    list("negative counts", quote(fit(I(-count) ~ a, d, family = poisson, epsilon = 1, delta = 1e-5)),
         "the response `I(-count)` must be counts >= 0 for poisson()"),
    list("missing column", quote(fit(yb ~ a + height, d, epsilon = 1, delta = 1e-5)),
         "`formula` names a column not in `data`: `height`"),
    list("offset", quote(fit(yp ~ a + offset(b), d, family = poisson(), epsilon = 1, delta = 1e-5)),
         "`formula` must be a formula without offset() terms, not yp ~ a + offset(b)"),
    list("dates", quote(fit(yb ~ a + when, d, epsilon = 1, delta = 1e-5)),
         "`data` column `when` must be numeric, logical, a factor or character to enter the model, not an object of class \"Date\""),
    list("list column", quote(fit(yb ~ items, d, epsilon = 1, delta = 1e-5)),
         "`data` column `items` must be numeric, logical, a factor or character to enter the model"),
    list("probit", quote(fit(yb ~ a, d, family = binomial("probit"), epsilon = 1, delta = 1e-5)),
         "`family` must be binomial(), gaussian() or poisson() with its canonical link, not binomial(link = \"probit\")"),
    list("optimizer", quote(fit(yb ~ a, d, epsilon = 1, delta = 1e-5, optimizer = "ada")),
         "`optimizer` must be one of \"adam\", \"momentum\", \"sgd\", not \"ada\""),
    list("no clipping with noise", quote(fit(yb ~ a, d, epsilon = 1, delta = 1e-5, max_norm = Inf)),
         "`max_norm` must be a single finite number > 0 (Inf only without noise), not Inf"),
    list("not a data frame", quote(fit(yb ~ a, as.matrix(d[1:2]), epsilon = 1, delta = 1e-5)),
         "`data` must be a data frame, not a double matrix of length 60")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE, label = case$label)
  }
  # a gradient of the wrong shape is named without the batch's size
  err <- tryCatch(dp_sgd(function(theta, rows) matrix(0, 1, 1), 0, n = 50, delta = 1e-5,
                         noise_multiplier = 1, sample_rate = 0.5, steps = 5, progress = FALSE),
                  error = conditionMessage)
  expect_match(err, "^`gradient` must return a numeric matrix with one row per element of `rows`")
  expect_false(grepl("[0-9]", err))
})

test_that("secure fits sample and add noise from the secure source, not R's generator", {
  skip_if_compiled_only()
  d <- toy(400)
  set.seed(9)
  before <- .Random.seed
  args <- list(yb ~ a + b + g, d, delta = 1e-5, max_norm = 1, sample_rate = 1, steps = 100,
               learning_rate = 0.05, progress = FALSE)
  # with noise far below the gradients' the fit is the noiseless one
  secure <- do.call(dp_glm, c(args, noise_multiplier = 1e-7, secure = TRUE))
  expect_identical(.Random.seed, before)
  plain <- do.call(dp_glm, c(args, noise_multiplier = 0))
  expect_equal(coef(secure), coef(plain), tolerance = 1e-4)
  expect_false(identical(coef(secure), coef(do.call(dp_glm, c(args, noise_multiplier = 1e-7, secure = TRUE)))))
  # the secure sample takes each row at the rate
  seen <- list()
  gradient <- function(theta, rows) {
    seen[[length(seen) + 1]] <<- rows
    matrix(0, length(rows), 1)
  }
  dp_sgd(gradient, 0, 300, delta = 1e-5, noise_multiplier = 1, sample_rate = 0.2, steps = 100,
         secure = TRUE, progress = FALSE)
  counts <- tabulate(unlist(seen), 300)
  expect_lt(abs(mean(counts) - 20), 3 * sqrt(100 * 0.2 * 0.8 / 300))
  expect_identical(.Random.seed, before)
  expect_error(dp_sgd(gradient, 0, 300, delta = 1e-5, noise_multiplier = 0, secure = TRUE),
               "`noise_multiplier` must be > 0 with `secure = TRUE`, not 0", fixed = TRUE)
})
