# vcov() and confint() of a dp_glm() fit with inference: names and shapes,
# level and parm as stats::confint() takes them, and refusals.

test_that("vcov(), confint() and summary() are named and shaped alike for every family", {
  skip_if_compiled_only()
  d <- inference_data(3000)
  for (case in families()) {
    set.seed(3)
    fit <- family_fit(case, d, epsilon = 2, delta = 1e-5, inference = TRUE, progress = FALSE)
    v <- vcov(fit)
    k <- length(case$names)
    expect_identical(dimnames(v), list(case$names, case$names), label = case$label)
    expect_true(isSymmetric(v), label = case$label)
    expect_true(all(eigen(v, symmetric = TRUE, only.values = TRUE)$values > 0), label = case$label)
    ci <- confint(fit)
    expect_identical(dimnames(ci), list(case$names, c("2.5 %", "97.5 %")), label = case$label)
    estimate <- coefficient_order(coef(fit))
    expect_equal(unname((ci[, 1] + ci[, 2]) / 2), unname(estimate), tolerance = 1e-12, label = case$label)
    expect_equal(unname(ci[, 2] - ci[, 1]), unname(2 * qnorm(0.975) * sqrt(diag(v))), tolerance = 1e-12,
                 label = case$label)
    s <- summary(fit)$coefficients
    expect_identical(colnames(s), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"), label = case$label)
    expect_identical(rownames(s), case$names, label = case$label)
    expect_identical(unname(s[, "Std. Error"]), unname(sqrt(diag(v))), label = case$label)
    expect_identical(unname(s[, "z value"]), unname(estimate / sqrt(diag(v))), label = case$label)
    text <- paste(capture.output(print(summary(fit))), collapse = "\n")
    expect_match(text, "Std. Error", fixed = TRUE, label = case$label)
    expect_match(text, "if the model holds", fixed = TRUE, label = case$label)
  }
})

test_that("confint() takes level and parm as stats::confint() does", {
  skip_if_compiled_only()
  d <- inference_data(3000)
  unit <- unit_bounds(d, c("a", "b"))
  set.seed(5)
  fit <- dp_glm(yb ~ a + b + g, d, epsilon = 2, delta = 1e-5, inference = TRUE, bounds = unit, progress = FALSE)
  cases <- case_table(c("args"),
    list("all", list()),
    list("level", list(level = 0.9)),
    list("parm by name", list(parm = c("b", "(Intercept)"))),
    list("parm by position", list(parm = 2:3, level = 0.5)))
  for (case in cases) {
    expect_identical(do.call(confint, c(list(fit), case$args)), do.call(stats::confint.default, c(list(fit), case$args)),
                     label = case$label)
  }
  # a name not in the fit is named, where confint.default() gives NA
  expect_error(confint(fit, c("a", "zz")), "`parm` must be names of the model's coefficients, not \"zz\"",
               fixed = TRUE)
  multi <- dp_glm(yk ~ a + b, d, family = "multinomial", epsilon = 2, delta = 1e-5, inference = TRUE,
                  bounds = unit, progress = FALSE)
  ci <- confint(multi, parm = c("k3:a", "k2:(Intercept)"), level = 0.8)
  b <- coef(multi)
  se <- sqrt(diag(vcov(multi)))
  expect_equal(ci[, 1], c("k3:a" = b["k3", "a"] - qnorm(0.9) * se[["k3:a"]],
                          "k2:(Intercept)" = b["k2", "(Intercept)"] - qnorm(0.9) * se[["k2:(Intercept)"]]),
               tolerance = 1e-14)
  expect_identical(colnames(ci), c("10 %", "90 %"))
  expect_error(confint(fit, level = 1.5), "`level` must be a single number in (0, 1), not 1.5", fixed = TRUE)
  plain <- dp_glm(yb ~ a, d, epsilon = 1, delta = 1e-5, bounds = unit, progress = FALSE)
  for (f in list(vcov, confint)) {
    expect_error(f(plain), "fit it with dp_glm(..., inference = TRUE)", fixed = TRUE)
  }
  expect_identical(colnames(summary(plain)$coefficients), "Estimate")
  expect_error(dp_glm(yb ~ a, d, epsilon = 1, delta = 1e-5, inference = 1, bounds = unit, progress = FALSE),
               "`inference` must be TRUE, FALSE or a number in (0, 1)", fixed = TRUE)
  expect_error(dp_glm(yb ~ a, d, epsilon = 1, delta = 1e-5, inference = TRUE, penalty = function(t) t,
                      bounds = unit, progress = FALSE), "`inference` does not cover a `penalty`", fixed = TRUE)
})

test_that("confint() names a coefficient not in the model; vcov() says it has no covariance matrix", {
  skip_if_compiled_only()
  d <- method_data(2000)
  unit <- unit_bounds(d, c("a", "b"))
  set.seed(7)
  fit <- dp_glm(yb ~ a + b, d, epsilon = 2, delta = 1e-5, inference = TRUE, bounds = unit, progress = FALSE)
  cases <- case_table(c("parm", "message"),
    list("one unknown name", "zz", "`parm` must be names of the model's coefficients, not \"zz\""),
    list("unknown among known", c("a", "zz", "ww"), "`parm` must be names of the model's coefficients, not \"zz\", \"ww\""),
    list("a position past the end", 4, "`parm` must be names of the model's coefficients or their positions, 1 to 3, not 4"),
    list("position 0", 0, "`parm` must be names of the model's coefficients or their positions, 1 to 3, not 0"),
    list("a fraction", 1.5, "`parm` must be names of the model's coefficients or their positions, 1 to 3, not 1.5"),
    list("NA", NA_character_, "`parm` must be names of the model's coefficients or their positions, 1 to 3, not \"NA\""),
    list("a logical", TRUE, "`parm` must be names of the model's coefficients or their positions, 1 to 3, not TRUE"))
  for (case in cases) expect_error(confint(fit, case$parm), case$message, fixed = TRUE, label = case$label)
  # the valid ones as confint.default() gives them
  for (parm in list(c("b", "a"), 3:2, "(Intercept)")) {
    expect_identical(confint(fit, parm, level = 0.9), stats::confint.default(fit, parm, level = 0.9))
  }
  plain <- dp_glm(yb ~ a, d, noise_multiplier = 1, delta = 1e-5, bounds = unit, progress = FALSE)
  expect_error(vcov(plain), paste0("this fit has no covariance matrix: fit it with dp_glm(..., inference = TRUE), ",
                                   "whose releases for inference take part of the budget"), fixed = TRUE)
  expect_error(confint(plain), "this fit has no confidence intervals: fit it with", fixed = TRUE)
})
