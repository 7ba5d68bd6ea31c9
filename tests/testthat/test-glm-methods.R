# The methods of a dp_glm() fit: predict(), print() and summary() long-hand,
# what the others answer from the fit alone, and the errors of those that
# would need the data.

test_that("nobs(), family(), formula() and terms() answer; fitted() and the rest say why not", {
  skip_if_compiled_only()
  set.seed(2)
  d <- data.frame(a = runif(200), g = factor(sample(c("p", "q"), 200, TRUE), levels = c("p", "q", "r")))
  d$y <- rpois(200, exp(0.5 * d$a))
  d$a[4] <- NA
  fit <- dp_glm(y ~ a + g, d, family = poisson(), delta = 1e-5, noise_multiplier = 1, bounds = unit_bounds(d, "a"),
                progress = FALSE)
  expect_identical(nobs(fit), 200L)
  expect_identical(family(fit)$family, "poisson")
  expect_identical(family(fit)$link, "log")
  expect_identical(formula(fit), stats::as.formula("y ~ a + g", env = globalenv()))
  expect_identical(attr(terms(fit), "term.labels"), c("a", "g"))
  for (f in list(fitted, residuals, deviance)) {
    expect_error(f(fit), "^a private fit keeps no data, so it has no ")
  }
  # predict() on a declared level no row held
  b <- coef(fit)
  expect_equal(unname(predict(fit, data.frame(a = 0.5, g = "r"), type = "response")),
               exp(b[["(Intercept)"]] + 0.5 * b[["a"]] + b[["gr"]]), tolerance = 1e-14)
})

test_that("predict(se.fit = TRUE) is sqrt(diag(X V X')) from model.matrix() and vcov(), times the delta method's factor", {
  skip_if_compiled_only()
  d <- method_data(2000)
  # outside the bounds too, and a missing value
  new <- data.frame(a10 = c(-3, 2.5, 7, 14, 5), b = c(0.1, 0.5, 0.9, 0.3, NA),
                    c2 = c(-2, -0.4, 0.3, 0.8, 0), g = factor(c("p", "q", "q", "p", "q"), levels = c("p", "q")))
  cases <- case_table(c("formula", "family", "bounds", "dmu"),
    list("binomial, a factor", yb ~ b + g, binomial(), NULL, function(eta) plogis(eta) * (1 - plogis(eta))),
    list("poisson, a bounded main effect and a term of a bounded column", yp ~ a10 + b + I(c2^2), poisson(),
         list(a10 = c(0, 10), b = c(0, 1), c2 = c(-1, 1)), exp),
    list("gaussian, a bounded response", yg ~ a10 + b, gaussian(), list(a10 = c(0, 10), b = c(0, 1), yg = c(-2, 8)),
         function(eta) rep(1, length(eta))))
  for (case in cases) {
    set.seed(4)
    run <- function() {
      dp_glm(case$formula, d, family = case$family, epsilon = 4, delta = 1e-5, bounds = case$bounds,
             inference = TRUE, progress = FALSE)
    }
    # the first case is the fit without bounds, `b` taken as it is
    fit <- if (is.null(case$bounds)) expect_unbounded(run()) else run()
    x <- model.matrix(fit, data = new)
    v <- vcov(fit)
    eta <- drop(x %*% coef(fit))
    se <- sqrt(diag(x %*% v %*% t(x)))
    link <- predict(fit, new, se.fit = TRUE)
    response <- predict(fit, new, type = "response", se.fit = TRUE)
    expect_identical(names(link), c("fit", "se.fit"), label = case$label)
    expect_identical(link$fit, predict(fit, new), label = case$label)
    expect_identical(response$fit, predict(fit, new, type = "response"), label = case$label)
    expect_identical(names(link$se.fit), rownames(new), label = case$label)
    expect_equal(unname(link$fit), unname(eta), tolerance = 1e-12, label = case$label)
    expect_equal(unname(link$se.fit), unname(se), tolerance = 1e-10, label = case$label)
    expect_equal(unname(response$se.fit), unname(case$dmu(eta) * se), tolerance = 1e-10, label = case$label)
    expect_identical(unname(is.na(link$se.fit)), c(FALSE, FALSE, FALSE, FALSE, TRUE), label = case$label)
  }
  # the matrix itself, long-hand: a main effect clamped in its own units,
  # a term of a bounded column on the column scaled to [0, 1]
  expect_identical(colnames(x), c("(Intercept)", "a10", "b"))
  poisson_fit <- dp_glm(yp ~ a10 + b + I(c2^2), d, family = poisson(), noise_multiplier = 1, delta = 1e-5,
                        bounds = list(a10 = c(0, 10), b = c(0, 1), c2 = c(-1, 1)), progress = FALSE)
  x <- model.matrix(poisson_fit, new)
  expect_equal(unname(x[, "a10"]), c(0, 2.5, 7, 10, 5), tolerance = 1e-15)
  expect_equal(unname(x[, "I(c2^2)"]), ((pmin(pmax(new$c2, -1), 1) + 1) / 2)^2, tolerance = 1e-15)
  expect_identical(unname(x[, "b"]), new$b)
  expect_identical(attr(x, "assign"), 0:3)
})

test_that("a multinomial fit's se.fit: each class's link, and each probability through the softmax long-hand", {
  skip_if_compiled_only()
  d <- method_data(2000)
  set.seed(6)
  fit <- dp_glm(yk ~ a + b, d, family = multinomial(), epsilon = 4, delta = 1e-5, inference = TRUE,
                bounds = unit_bounds(d, c("a", "b")), progress = FALSE)
  new <- data.frame(a = c(0.1, 0.6, NA), b = c(0.9, 0.4, 0.5))
  x <- model.matrix(fit, new)
  v <- vcov(fit)
  b <- coef(fit)
  link <- predict(fit, new, type = "link", se.fit = TRUE)
  probs <- predict(fit, new, type = "probs", se.fit = TRUE)
  expect_identical(link$fit, predict(fit, new, type = "link"))
  expect_identical(probs$fit, predict(fit, new, type = "probs"))
  expect_identical(dimnames(probs$se.fit), list(c("1", "2", "3"), c("x", "y", "z")))
  expect_identical(dimnames(link$se.fit), list(c("1", "2", "3"), c("y", "z")))
  for (i in 1:2) {
    xi <- x[i, ]
    e <- exp(c(0, b %*% xi))
    p <- e / sum(e)
    # d p / d eta for the classes but the first, then by the chain rule to
    # the coefficients, class by class
    jacobian <- (diag(p) - p %*% t(p))[, -1]
    g <- kronecker(jacobian, t(xi))
    expect_equal(unname(probs$se.fit[i, ]), sqrt(diag(g %*% v %*% t(g))), tolerance = 1e-10)
    blocks <- kronecker(diag(2), t(xi))
    expect_equal(unname(link$se.fit[i, ]), sqrt(diag(blocks %*% v %*% t(blocks))), tolerance = 1e-10)
  }
  expect_true(all(is.na(probs$se.fit[3, ])) && all(is.na(link$se.fit[3, ])))
  expect_equal(unname(link$fit[1:2, ]), unname(x[1:2, ] %*% t(b)), tolerance = 1e-14)
  expect_identical(predict(fit, new, type = "response", se.fit = TRUE), probs)
})

test_that("what predict() and model.matrix() cannot do they refuse, saying why", {
  skip_if_compiled_only()
  d <- method_data(300)
  unit <- unit_bounds(d, "a")
  plain <- dp_glm(yb ~ a, d, noise_multiplier = 1, delta = 1e-5, bounds = unit, progress = FALSE)
  multi <- dp_glm(yk ~ a, d, family = "multinomial", noise_multiplier = 1, delta = 1e-5, bounds = unit,
                  progress = FALSE)
  multi$inference <- list(vcov = diag(4))  # as a fit with inference has one
  new <- d[1:3, ]
  cases <- case_table(c("expr", "message"),
    list("se.fit without inference", quote(predict(plain, new, se.fit = TRUE)),
         paste0("this fit has no covariance matrix, so its predictions have no standard errors: fit it with ",
                "dp_glm(..., inference = TRUE), whose releases for inference take part of the budget")),
    list("se.fit of a class", quote(predict(multi, new, se.fit = TRUE)),
         "`se.fit` is for type = \"link\", \"probs\" or \"response\": a predicted class has no standard error"),
    list("se.fit not a flag", quote(predict(plain, new, se.fit = "yes")), "`se.fit` must be TRUE or FALSE, not \"yes\""),
    list("an argument of predict.glm()", quote(predict(plain, new, dispersion = 1)),
         "`dispersion` is not an argument of predict() for a dp_glm() fit, which takes newdata, type and se.fit"),
    list("an argument of predict.lm()", quote(predict(plain, new, interval = "confidence")),
         "`interval` is not an argument of predict() for a dp_glm() fit, which takes newdata, type and se.fit"),
    list("an unnamed fifth argument", quote(predict(plain, new, "link", FALSE, new)),
         "an unnamed argument is not an argument of predict() for a dp_glm() fit, which takes newdata, type and se.fit"),
    list("model.matrix() without data", quote(model.matrix(plain)),
         "`data` must be a data frame (the fit keeps no data), not missing"),
    list("model.matrix() on a matrix", quote(model.matrix(plain, as.matrix(new[1:2]))),
         "`data` must be a data frame (the fit keeps no data), not a double matrix of length 6"),
    list("model.matrix() with newdata", quote(model.matrix(plain, newdata = new)),
         "`newdata` is not an argument of model.matrix() for a dp_glm() fit, which takes data"))
  for (case in cases) expect_error(eval(case$expr), case$message, fixed = TRUE, label = case$label)
  # a row's values are never shown
  expect_error(predict(plain, new, interval = new$a[1]), "^`interval` is not an argument")
})

test_that("logLik(), AIC(), BIC(), extractAIC() and anova() say they would be statistics of the rows", {
  skip_if_compiled_only()
  d <- method_data(300)
  fit <- dp_glm(yb ~ a, d, noise_multiplier = 1, delta = 1e-5, bounds = unit_bounds(d, "a"), progress = FALSE)
  tail <- ": that is a statistic of the rows, and only the coefficients (and with inference, their covariance) are released"
  cases <- case_table(c("f", "what"),
    list("logLik", logLik, "log-likelihood"), list("AIC", AIC, "AIC"), list("BIC", BIC, "BIC"),
    list("extractAIC", extractAIC, "AIC"), list("anova", anova, "analysis of deviance"),
    list("step", function(f) step(f, trace = 0), "AIC"))
  for (case in cases) {
    expect_error(case$f(fit), paste0("a private fit keeps no data, so it has no ", case$what, tail), fixed = TRUE,
                 label = case$label)
  }
})

test_that("predict() is the long-hand linear predictor and its inverse link", {
  skip_if_compiled_only()
  d <- toy()
  set.seed(1)
  fit <- dp_glm(yp ~ a + b + g, d, family = poisson(), delta = 1e-5, noise_multiplier = 1,
                bounds = unit_bounds(d, c("a", "b")), progress = FALSE)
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
  fit <- dp_glm(yb ~ a + b, d, epsilon = 1, delta = 1e-5, bounds = unit_bounds(d, c("a", "b")), progress = FALSE)
  expect_s3_class(fit, "dp_glm")
  p <- fit$privacy
  printed <- paste(capture.output(print(fit)), collapse = "\n")
  expect_match(printed, sprintf("epsilon = %s, delta = 1e-05", format(signif(p$epsilon, 4))), fixed = TRUE)
  s <- summary(fit)
  expect_s3_class(s, "summary.dp_glm")
  expect_identical(s$coefficients[, "Estimate"], coef(fit))
  text <- paste(capture.output(print(s)), collapse = "\n")
  for (part in c(sprintf("noise multiplier %s", format(signif(p$noise_multiplier, 4))),
                 sprintf("%d steps", p$steps), "pld accounting", "neighbours: one row added or removed (zero-out)",
                 sprintf("clipping bound %s", format(p$max_norm)), "seeded from R's generator: reproducible, not hardened", "n = 700",
                 "Taken as public: n = nrow(data), the formula")) {
    expect_match(text, part, fixed = TRUE)
  }
})

test_that("summary() tells the truth about the noise and $privacy records it", {
  skip_if_compiled_only()
  d <- toy(300)
  unit <- unit_bounds(d, "a")
  cases <- case_table(c("args", "secure", "line"),
    list("seeded", list(noise_multiplier = 1), FALSE, "seeded from R's generator: reproducible, not hardened for release"),
    list("secure", list(noise_multiplier = 1, secure = TRUE), TRUE, "from the system's secure source (secure = TRUE)"),
    list("none", list(noise_multiplier = 0), FALSE, "no noise (noise_multiplier = 0): the fit is not private"))
  for (case in cases) {
    fit <- do.call(dp_glm, c(list(yb ~ a + g, d, delta = 1e-5, steps = 5, bounds = unit, progress = FALSE),
                             case$args))
    expect_identical(fit$privacy$secure, case$secure, label = case$label)
    text <- paste(capture.output(print(summary(fit))), collapse = "\n")
    expect_match(text, case$line, fixed = TRUE, label = case$label)
    expect_identical(grepl("not hardened", text), case$label == "seeded", label = case$label)
    expect_match(text, "Taken as public: n = nrow(data), the formula, the declared levels of `g`", fixed = TRUE)
  }
  fit <- dp_glm(yb ~ a, d, delta = 1e-5, noise_multiplier = 1, neighbours = "replace_one", bounds = unit,
                progress = FALSE)
  expect_match(paste(capture.output(print(fit)), collapse = "\n"), "neighbours: one row replaced", fixed = TRUE)
})
