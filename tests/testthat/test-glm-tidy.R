# tidy() and glance() for the generics package: the columns against coef(),
# vcov() and confint(), and nothing in glance() computed from the rows.

tidy_data <- function(n, seed = 9) {
  set.seed(seed)
  d <- data.frame(a = runif(n), b = runif(n))
  d$y <- rbinom(n, 1, plogis(-0.5 + d$a - d$b))
  d$k <- factor(sample(c("x", "y", "z"), n, TRUE), levels = c("x", "y", "z"))
  d
}

test_that("tidy() has one row per coefficient, its columns those of coef(), vcov() and confint()", {
  skip_if_compiled_only()
  skip_if_not_installed("generics")
  d <- tidy_data(2000)
  unit <- unit_bounds(d, c("a", "b"))
  set.seed(10)
  fit <- dp_glm(y ~ a + b, d, epsilon = 2, delta = 1e-5, inference = TRUE, bounds = unit, progress = FALSE)
  set.seed(11)
  multi <- dp_glm(k ~ a, d, family = multinomial(), epsilon = 2, delta = 1e-5, inference = TRUE, bounds = unit,
                  progress = FALSE)
  plain <- dp_glm(y ~ a, d, noise_multiplier = 1, delta = 1e-5, bounds = unit, progress = FALSE)
  b <- coef(multi)
  cases <- case_table(c("fit", "args", "estimate", "terms", "levels"),
    list("logistic", fit, list(), coef(fit), names(coef(fit)), NULL),
    list("logistic, intervals at 0.9", fit, list(conf.int = TRUE, conf.level = 0.9), coef(fit), names(coef(fit)), NULL),
    list("multinomial, intervals", multi, list(conf.int = TRUE), c(t(b)), rep(colnames(b), 2), rep(rownames(b), each = 2)),
    list("without inference", plain, list(conf.int = TRUE), coef(plain), names(coef(plain)), NULL))
  for (case in cases) {
    out <- do.call(generics::tidy, c(list(case$fit), case$args))
    level <- if (is.null(case$args$conf.level)) 0.95 else case$args$conf.level
    columns <- c(if (!is.null(case$levels)) "y.level", "term", "estimate", "std.error", "statistic", "p.value",
                 if (isTRUE(case$args$conf.int)) c("conf.low", "conf.high"))
    expect_identical(names(out), columns, label = case$label)
    expect_identical(out$term, case$terms, label = case$label)
    expect_identical(out$y.level, case$levels, label = case$label)
    expect_identical(out$estimate, unname(case$estimate), label = case$label)
    if (is.null(case$fit$inference)) {
      expect_true(all(is.na(out[c("std.error", "statistic", "p.value", "conf.low", "conf.high")])), label = case$label)
      next
    }
    se <- unname(sqrt(diag(vcov(case$fit))))
    expect_identical(out$std.error, se, label = case$label)
    expect_equal(out$statistic, out$estimate / se, tolerance = 1e-15, label = case$label)
    expect_equal(out$p.value, 2 * pnorm(-abs(out$estimate / se)), tolerance = 1e-14, label = case$label)
    if (isTRUE(case$args$conf.int)) {
      ci <- confint(case$fit, level = level)
      expect_identical(out$conf.low, unname(ci[, 1]), label = case$label)
      expect_identical(out$conf.high, unname(ci[, 2]), label = case$label)
      expect_equal(out$conf.low, out$estimate - qnorm(1 - (1 - level) / 2) * se, tolerance = 1e-14, label = case$label)
    }
  }
  odds <- generics::tidy(fit, conf.int = TRUE, exponentiate = TRUE)
  plain_scale <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(odds$estimate, exp(plain_scale$estimate))
  expect_identical(odds$conf.high, exp(plain_scale$conf.high))
  expect_identical(odds$std.error, plain_scale$std.error)
  expect_error(generics::tidy(fit, conf.lvl = 0.9),
               "`conf.lvl` is not an argument of tidy() for a dp_glm() fit, which takes conf.int, conf.level and exponentiate",
               fixed = TRUE)
  expect_error(generics::tidy(fit, conf.level = 2), "`conf.level` must be a single number in (0, 1), not 2", fixed = TRUE)
})

test_that("glance() is one row of public settings, the same for neighbouring data sets", {
  skip_if_compiled_only()
  skip_if_not_installed("generics")
  d <- tidy_data(500)
  unit <- unit_bounds(d, c("a", "b"))
  neighbour <- d
  neighbour[1, c("a", "b", "y")] <- NA  # the first row made blank
  glances <- lapply(list(d, neighbour), function(data) {
    set.seed(12)
    generics::glance(dp_glm(y ~ a + b, data, epsilon = 1, delta = 1e-5, bounds = unit, progress = FALSE))
  })
  out <- glances[[1]]
  expect_identical(glances[[2]], out)
  set.seed(12)
  fit <- dp_glm(y ~ a + b, d, epsilon = 1, delta = 1e-5, bounds = unit, progress = FALSE)
  p <- fit$privacy
  expected <- data.frame(family = "binomial", link = "logit", nobs = 500L, n.coefficients = 3L,
                         epsilon = p$epsilon, delta = 1e-5, neighbours = "add_remove", accountant = "pld",
                         noise.multiplier = p$noise_multiplier, steps = p$steps, sample.rate = p$sample_rate,
                         max.norm = p$max_norm, secure = FALSE, inference = 0, stringsAsFactors = FALSE)
  expect_identical(out, expected)
  expect_error(generics::glance(fit, deviance = TRUE),
               "`deviance` is not an argument of glance() for a dp_glm() fit, which takes no further arguments",
               fixed = TRUE)
})

test_that("the methods are registered when generics is loaded after the package", {
  skip_if_compiled_only()
  skip_if_not_installed("generics")
  out <- run_child(c(
    "library(Quorvantis)",
    "cat(isNamespaceLoaded('generics'), '\\n')",
    "d <- data.frame(a = c(0.2, 0.8), y = c(0, 1))",
    "fit <- dp_glm(y ~ a, d, noise_multiplier = 1, delta = 1e-5, bounds = list(a = c(0, 1)), steps = 2, progress = FALSE)",
    "cat(identical(generics::tidy(fit)$term, c('(Intercept)', 'a')), generics::glance(fit)$nobs, '\\n')"))
  expect_identical(trimws(out), c("FALSE", "TRUE 2"))
})
