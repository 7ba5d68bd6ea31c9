# dp_glm(method = "sgd"): the clipped sums against hand-computed gradients,
# the centred basis, the fit against glm() without noise, and the default bound.

test_that("one step of each family is the long-hand mean of the clipped (mu - y) x, x centred", {
  skip_if_compiled_only()
  d <- toy()
  x <- centred(model.matrix(~ a + b + g, d))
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
      fit <- family_fit(list(formula = f, family = case$family), d, delta = 1e-5, noise_multiplier = 0,
                        max_norm = C, sample_rate = 1, steps = 1, optimizer = "sgd",
                        learning_rate = 1, average = FALSE, progress = FALSE)
      expect_equal(unname(coef(fit)), unname(own_basis(-total / nrow(x))), tolerance = 1e-12,
                   label = paste(case$label, "C =", C))
    }
  }
})

test_that("a clipped row never exceeds the bound, and comes within rounding of it", {
  skip_if_compiled_only()
  skip_if_not_installed("Rmpfr")
  # one row's clipped gradient at zero, whose norm is taken in 200 bits
  set.seed(7)
  over <- 0
  gap <- numeric(0)
  for (case in seq_len(150)) {
    p <- sample(c(1, 2, 5, 20, 60), 1)
    x <- cbind(1, matrix(runif(p, -1, 1) * 10^runif(p, -3, 3), 1, p))
    y <- matrix(rbinom(1, 1, 0.5))
    # below 0.5 |(1, x)|, the row's gradient norm at zero: always clipped
    C <- 10^runif(1, -3, log10(0.49))
    got <- glm_sums(x, y, 1, stats::plogis)(C)(numeric(p + 1), 1L)
    norm <- sqrt(sum(Rmpfr::mpfr(got, 200)^2))
    over <- over + (norm > C)
    gap <- c(gap, Rmpfr::asNumeric(1 - norm / C) / ((p + 12) * .Machine$double.eps))
  }
  expect_identical(over, 0)
  # clipped to C (1 - (p + 10) eps) for p features and an intercept: within
  # (p + 12) eps of C
  expect_true(all(gap >= 0 & gap <= 1))
})

test_that("a row of tiny features, whose squares underflow, counts as zero; one just above is clipped", {
  skip_if_compiled_only()
  skip_if_not_installed("Rmpfr")
  # no intercept, so the row's norm is that of its tiny features alone; the
  # response is huge, so the gradient (0 - y) x at zero is far above C
  C <- 0.01
  tiny <- list(
    "squares underflow to 0" = list(x = matrix(1e-163, 1, 1), y = 1e200),
    "squares subnormal" = list(x = matrix(3.5e-162, 1, 1), y = 1e200),
    "two columns, one subnormal" = list(x = matrix(c(2e-170, 5e-310), 1, 2), y = 1e190),
    "subnormal features" = list(x = matrix(c(4e-310, 3e-310), 1, 2), y = 1e308))
  for (label in names(tiny)) {
    k <- tiny[[label]]
    expect_identical(glm_sums(k$x, k$y, 1, identity)(C)(numeric(ncol(k$x)), 1L), numeric(ncol(k$x)), label = label)
  }
  # a norm of 2^-480, above the line: clipped to C along the row
  x <- matrix(c(3, 4) * 2^-480 / 5, 1, 2)
  got <- glm_sums(x, 1e200, 1, identity)(C)(c(0, 0), 1L)
  norm <- Rmpfr::asNumeric(sqrt(sum(Rmpfr::mpfr(got, 200)^2)))
  expect_true(norm <= C && norm > C * (1 - 1e-12))
  expect_equal(got / norm, c(-0.6, -0.8), tolerance = 1e-12)
})

test_that("a row whose residual is not finite counts as zero; a huge finite one is clipped", {
  skip_if_compiled_only()
  d <- toy()
  x <- model.matrix(~ a + b, d)
  # from start (0, 800, 0) a row with a > 0.9 has a mean exp(eta) of Inf
  start <- c(0, 800, 0)
  d$a[1:3] <- c(0.95, 0.8, 0.2)
  x <- model.matrix(~ a + b, d)
  eta <- drop(x %*% start)
  expect_true(any(eta > 720) && any(eta > 650 & eta < 700))
  x <- centred(x)
  total <- numeric(3)
  for (i in seq_len(nrow(x))) {
    e <- exp(eta[i]) - d$yp[i]
    if (!is.finite(e)) next
    norm <- abs(e) * sqrt(sum(x[i, ]^2))
    total <- total + e * x[i, ] * min(1, 0.5 / norm)
  }
  fit <- dp_glm(yp ~ a + b, d, family = poisson(), delta = 1e-5, noise_multiplier = 0, max_norm = 0.5,
                start = start, sample_rate = 1, steps = 1, optimizer = "sgd", learning_rate = 1,
                average = FALSE, bounds = unit_bounds(d, c("a", "b")), progress = FALSE)
  expect_equal(unname(coef(fit)), unname(start + own_basis(-total / nrow(x))), tolerance = 1e-12)
})

test_that("the clipped sum of K residuals per row is the long-hand sum of clipped outer products", {
  skip_if_compiled_only()
  set.seed(13)
  n <- 40
  p <- 3
  K <- 2
  x <- cbind(1, matrix(runif(n * (p - 1)), n))
  x[4, ] <- 0
  y <- matrix(rnorm(n * K), n, K)
  w <- runif(n)
  w[9] <- 0
  theta <- rnorm(p * K)
  rows <- sort(sample.int(n, 25))
  mean <- function(eta) tanh(eta)
  for (C in c(0.3, Inf)) {
    total <- matrix(0, p, K)
    for (i in rows) {
      g <- outer(x[i, ], (mean(drop(x[i, ] %*% matrix(theta, p))) - y[i, ]) * w[i])
      norm <- sqrt(sum(g^2))
      total <- total + if (norm > C) g * (C / norm) else g
    }
    got <- glm_sums(x, y, w, mean)(C)(theta, rows)
    expect_equal(got, as.vector(total), tolerance = 1e-12, label = paste("C =", C))
  }
  expect_identical(glm_sums(x, y, w, mean)(1)(theta, integer(0)), numeric(p * K))
})

test_that("centring the columns gives the bits of the basis's matrix product", {
  set.seed(4)
  x <- cbind(a = runif(50, -3, 3) * 10^runif(50, -5, 5), "(Intercept)" = 1, b = rnorm(50))
  x[7, ] <- 0  # a blank row
  basis <- centred_basis(colnames(x))
  expect_identical(unname(centre_columns(x, basis)), x %*% basis$columns)
  plain <- centred_basis(colnames(x), centre = FALSE)
  expect_identical(centre_columns(x, plain), x)
})

test_that("a penalty and the iterates are in the model matrix's own basis", {
  skip_if_compiled_only()
  d <- toy(200)
  x <- model.matrix(~ a + b + g, d)
  lambda <- 0.3
  # the ridge solution of the mean half squared error, in closed form
  ridge <- solve(crossprod(x) / nrow(x) + diag(lambda, ncol(x)), crossprod(x, d$yg) / nrow(x))
  fit <- family_fit(list(formula = yg ~ a + b + g, family = gaussian()), d, delta = 1e-5, noise_multiplier = 0,
                    max_norm = Inf, sample_rate = 1, steps = 4000, optimizer = "sgd", learning_rate = 0.5,
                    average = FALSE, penalty = function(theta) lambda * theta, trace = TRUE,
                    start = c(1, -1, 2, 0, 0.5), progress = FALSE)
  expect_equal(unname(coef(fit)), unname(drop(ridge)), tolerance = 1e-8)
  expect_equal(unname(fit$trace[1, ]), c(1, -1, 2, 0, 0.5), tolerance = 1e-15)
  expect_equal(unname(fit$trace[4001, ]), unname(coef(fit)), tolerance = 1e-15)
})

test_that("without noise or clipping the fit approaches glm()'s for every family", {
  skip_if_compiled_only()
  d <- toy(300)
  cases <- case_table(c("family", "formula"),
    list("logistic", binomial(), yb ~ a + b + g),
    list("linear", gaussian(), yg ~ a + b + g),
    list("Poisson", poisson(), yp ~ a + b + g))
  for (case in cases) {
    fit <- family_fit(case, d, delta = 1e-5, noise_multiplier = 0, max_norm = Inf, sample_rate = 1, steps = 3000,
                      learning_rate = 0.05, progress = FALSE)
    reference <- coef(glm(case$formula, case$family, d))
    expect_equal(coef(fit), reference, tolerance = 1e-3, label = case$label)
    expect_identical(fit$privacy$epsilon, Inf)
  }
})

test_that("the default bound of a centred fit is the root mean square norm of a centred uniform row", {
  skip_if_compiled_only()
  # long-hand: rows (1, u - 0.5) with u uniform on [0, 1]^4, by simulation
  set.seed(3)
  u <- matrix(stats::runif(4e5), ncol = 4)
  typical <- sqrt(mean(rowSums(cbind(1, u - 0.5)^2)))
  d <- data.frame(u[1:200, ], y = rep(0:1, 100), k = factor(rep(c("a", "b", "c"), length.out = 200)))
  cases <- case_table(c("family", "formula", "bound"),
    list("logistic", binomial(), y ~ X1 + X2 + X3 + X4, typical),
    list("multinomial", "multinomial", k ~ X1 + X2 + X3 + X4, typical),
    list("logistic without an intercept", binomial(), y ~ X1 + X2 + X3 + X4 - 1, 0.5 * sqrt(4)))
  for (case in cases) {
    fit <- dp_glm(case$formula, d, family = case$family, delta = 1e-5, noise_multiplier = 0, steps = 1,
                  bounds = unit_bounds(d, paste0("X", 1:4)), progress = FALSE)
    expect_equal(fit$privacy$max_norm, case$bound, tolerance = 2e-3, label = case$label)
  }
})
