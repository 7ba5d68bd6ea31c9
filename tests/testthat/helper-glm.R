# Fixtures shared by the tests of dp_glm() (test-glm*.R).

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

# The fit runs with every column but the intercept centred at 0.5: the
# model matrix in that basis, and coefficients from it back to the model
# matrix's own.
centred <- function(x) {
  x[, -1] <- x[, -1] - 0.5
  x
}
own_basis <- function(v) c(v[1] - 0.5 * sum(v[-1]), v[-1])

# Features on [0, 1], a factor, and a response for each family.
inference_data <- function(n, seed = 1) {
  set.seed(seed)
  d <- data.frame(a = runif(n), b = runif(n), g = factor(sample(c("p", "q"), n, TRUE)))
  eta <- -0.5 + d$a - d$b + 0.5 * (d$g == "q")
  d$yb <- rbinom(n, 1, plogis(eta))
  d$yg <- 0.4 + 0.3 * d$a - 0.2 * d$b + rnorm(n, sd = 0.1)
  d$yp <- rpois(n, exp(eta - 1))
  e <- exp(cbind(0, eta, -eta / 2))
  u <- runif(n) * rowSums(e)
  d$yk <- factor(1 + (u > e[, 1]) + (u > e[, 1] + e[, 2]), levels = 1:3, labels = c("k1", "k2", "k3"))
  d
}

# A coefficient matrix (multinomial) as one vector, class by class.
coefficient_order <- function(b) if (is.matrix(b)) c(t(b)) else b

# One case per family: its formula and its coefficients' names.
families <- function() {
  case_table(c("family", "formula", "names"),
    list("logistic", binomial(), yb ~ a + b + g, c("(Intercept)", "a", "b", "gq")),
    list("linear", gaussian(), yg ~ a + b + g, c("(Intercept)", "a", "b", "gq")),
    list("Poisson", poisson(), yp ~ a + b + g, c("(Intercept)", "a", "b", "gq")),
    list("multinomial", "multinomial", yk ~ a + b, paste0(rep(c("k2", "k3"), each = 3), ":",
                                                          c("(Intercept)", "a", "b"))))
}

# Rows on [0, 1] for the methods' and confint()'s fits; `a10` is `a` in units of
# 0 to 10, `c2` on [-1, 1].
method_data <- function(n, seed = 3) {
  set.seed(seed)
  d <- data.frame(a = runif(n), b = runif(n), c2 = runif(n, -1, 1),
                  g = factor(sample(c("p", "q"), n, TRUE), levels = c("p", "q")))
  d$a10 <- 10 * d$a
  eta <- -0.5 + d$a - d$b + 0.5 * (d$g == "q")
  d$yb <- rbinom(n, 1, plogis(eta))
  d$yp <- rpois(n, exp(eta))
  d$yg <- 2 + 3 * d$a - 2 * d$b + rnorm(n, sd = 0.5)
  d$yk <- factor(sample(c("x", "y", "z"), n, TRUE), levels = c("x", "y", "z"))
  d
}

# Public bounds c(0, 1) for `columns` of `data`, which lie on [0, 1] by
# construction, as a user would declare them.  On such columns the bounds
# change no number of a fit (clamping does nothing, and scaling by 1 - 0 is
# exact); the check keeps a fixture from drifting off [0, 1] unnoticed.
unit_bounds <- function(data, columns) {
  for (v in columns) {
    x <- data[[v]]
    if (!is.double(x) || !all(x >= 0 & x <= 1, na.rm = TRUE)) stop(sprintf("`%s` is not on [0, 1]", v))
  }
  stats::setNames(rep(list(c(0, 1)), length(columns)), columns)
}

# The value of `expr`, a fit of numeric columns left without bounds on
# purpose, with the warning that says so expected.
expect_unbounded <- function(expr) {
  expect_warning(value <- expr, class = "quorvantis_unbounded_warning")
  value
}

# The value of `expr` with the warning that intervals cannot be vouched for
# muffled: for tests of a release's accounting, noise or bytes, on budgets
# too small for the intervals, whose diagnostic is tested elsewhere.
unvouched <- function(expr) {
  withCallingHandlers(expr, quorvantis_inference_warning = function(w) invokeRestart("muffleWarning"))
}

# A fit of a case of families() with the features' bounds declared.  The
# linear model's response, whose noise reaches a little past [0, 1], enters
# as it is, with its warning expected.
family_fit <- function(case, data, ...) {
  fit <- function() dp_glm(case$formula, data, family = case$family, bounds = unit_bounds(data, c("a", "b")), ...)
  if (is.list(case$family) && case$family$family == "gaussian") expect_unbounded(fit()) else fit()
}
