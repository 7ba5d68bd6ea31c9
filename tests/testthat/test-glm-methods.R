# The methods of a dp_glm() fit: what they answer from the fit alone, and
# the errors of those that would need the data.

test_that("nobs(), family(), formula() and terms() answer; fitted() and the rest say why not", {
  skip_if_compiled_only()
  set.seed(2)
  d <- data.frame(a = runif(200), g = factor(sample(c("p", "q"), 200, TRUE), levels = c("p", "q", "r")))
  d$y <- rpois(200, exp(0.5 * d$a))
  d$a[4] <- NA
  fit <- dp_glm(y ~ a + g, d, family = poisson(), delta = 1e-5, noise_multiplier = 1, progress = FALSE)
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
