# dp_glm(inference = TRUE) with method = "sgd": the release's sensitivity and
# budget, the model's expectations long-hand, the covariance against glm()
# and in closed form, the diagnostic, and a small coverage check.

test_that("the model's expectations of the clipped residual are their sums over y long-hand", {
  skip_if_compiled_only()
  clamp <- function(r, h) pmax(pmin(r, h), -h)
  # over the support: 0/1, or counts far into the tail
  by_hand <- function(family, f, m, mu, h) {
    vapply(seq_along(mu), function(i) {
      y <- if (family == "binomial") 0:1 else 0:400
      p <- if (family == "binomial") c(1 - mu[i], mu[i]) else dpois(y, mu[i])
      sum(p * f(m[i] - y, h[i], mu[i] - y))
    }, 0)
  }
  set.seed(4)
  cases <- case_table("mu",
    list("binomial", runif(30)),
    list("poisson", c(rexp(25) * 3, 0.01, 40, 150, 2, 3)))
  for (case in cases) {
    family <- case$label
    mu <- case$mu
    h <- c(runif(length(mu) - 3, 0.05, 3), 0.5, 1, 1e6)
    m <- if (family == "binomial") plogis(qlogis(mu) + rnorm(length(mu), sd = 0.3)) else mu * exp(rnorm(length(mu), sd = 0.3))
    expect_equal(Quorvantis:::expected_clamp(family, m, mu, h),
                 by_hand(family, function(r, h, r0) clamp(r, h), m, mu, h), tolerance = 1e-12, label = case$label)
    expect_equal(Quorvantis:::expected_clamp_residual(family, mu, h),
                 by_hand(family, function(r, h, r0) clamp(r, h) * r, mu, mu, h), tolerance = 1e-12, label = case$label)
    expect_equal(Quorvantis:::expected_clamp_square(family, mu, h),
                 by_hand(family, function(r, h, r0) clamp(r, h)^2, mu, mu, h), tolerance = 1e-12, label = case$label)
  }
})

test_that("one row moves the released vector by at most 1 in L2, for every family", {
  skip_if_compiled_only()
  d <- inference_data(60)
  # a row far outside [0, 1], of large response, that every bound clips
  d[7, c("a", "b")] <- c(40, -25)
  d$yg[7] <- 30
  d$yp[7] <- 500
  weights <- Quorvantis:::inference_weights
  for (case in families()) {
    x <- model.matrix(update(case$formula, NULL ~ .), d)
    family <- Quorvantis:::glm_family(case$family)
    y <- model.response(model.frame(case$formula, d))
    classes <- if (is.factor(y) && nlevels(y) > 2) levels(y)
    response <- Quorvantis:::glm_response(y, family, "y")
    m <- ncol(x) * max(1, length(classes) - 1)
    set.seed(2)
    theta <- rnorm(m, sd = 0.5)
    spread <- crossprod(matrix(rnorm(m * m, sd = 0.1), m))
    C <- 0.5
    vec <- function(w) {
      parts <- Quorvantis:::release_statistics(family$family, x, Quorvantis:::centred_basis(colnames(x))$columns,
                                               response, w, classes, theta, spread, C)
      Quorvantis:::release_vector(parts, weights[[if (family$family == "gaussian") "gaussian" else "other"]])
    }
    full <- vec(rep(1, nrow(x)))
    moved <- vapply(seq_len(nrow(x)), function(i) {
      w <- rep(1, nrow(x))
      w[i] <- 0
      sqrt(sum((full - vec(w))^2))
    }, 0)
    expect_lte(max(moved), 1 + 1e-12, label = case$label)
    expect_gt(moved[7], 0, label = case$label)
  }
})

test_that("the composed epsilon never exceeds the budget and is what the accountant gives for both phases", {
  skip_if_compiled_only()
  d <- inference_data(700)
  cases <- case_table(c("args", "budget"),
    list("default batches", list(epsilon = 1), 1),
    list("small budget", list(epsilon = 0.2, epochs = 2), 0.2),
    list("full batch", list(epsilon = 3, sample_rate = 1, steps = 20), 3),
    list("replace one, Renyi", list(epsilon = 1, neighbours = "replace_one", accountant = "rdp"), 1),
    list("a third to inference", list(epsilon = 2, inference = 1 / 3), 2),
    list("noise given", list(noise_multiplier = 1.5), NA))
  unit <- unit_bounds(d, c("a", "b"))
  for (case in cases) {
    args <- c(list(yb ~ a + b, d, delta = 1e-5, bounds = unit, progress = FALSE), case$args)
    if (is.null(args$inference)) args$inference <- TRUE
    fit <- unvouched(do.call(dp_glm, args))
    p <- fit$privacy
    share <- fit$inference$share
    releases <- length(fit$inference$noise_multiplier)
    expect_identical(releases, 2L, label = case$label)
    composed <- privacy_epsilon(c(p$noise_multiplier, fit$inference$noise_multiplier),
                                steps = c(p$steps, rep(1, releases)), delta = 1e-5,
                                sample_rate = c(p$sample_rate, rep(1, releases)), accountant = p$accountant,
                                neighbours = p$neighbours)
    expect_identical(p$epsilon, composed, label = case$label)
    training <- privacy_epsilon(p$noise_multiplier, p$steps, 1e-5, p$sample_rate, accountant = p$accountant,
                                neighbours = p$neighbours)
    budget <- if (is.na(case$budget)) training / (1 - share) else case$budget
    expect_lte(p$epsilon, budget, label = case$label)
    expect_gte(p$epsilon, 0.98 * budget, label = case$label)
    if (!is.na(case$budget)) expect_lte(training, (1 - share) * budget, label = case$label)
    expect_identical(names(p), c("epsilon", "delta", "noise_multiplier", "steps", "sample_rate",
                                 "max_norm", "accountant", "neighbours", "secure"))
  }
  expect_identical(cases[[5]]$args$inference, 1 / 3)
  # a secure fit's releases are secure too, and R's generator is left as it was
  set.seed(7)
  before <- .Random.seed
  secure <- dp_glm(yb ~ a, d, epsilon = 1, delta = 1e-5, inference = TRUE, secure = TRUE, bounds = unit,
                   progress = FALSE)
  expect_identical(.Random.seed, before)
  expect_lte(secure$privacy$epsilon, 1)
  expect_true(all(is.finite(vcov(secure))))
  # 20 steps do not reach the optimum, and the diagnostic says so
  expect_warning(none <- dp_glm(yb ~ a, d, delta = 1e-5, noise_multiplier = 0, inference = TRUE, steps = 20,
                                bounds = unit, progress = FALSE),
                 class = "quorvantis_inference_warning")
  expect_identical(none$privacy$epsilon, Inf)
  expect_identical(none$inference$noise_multiplier, c(0, 0))
  # the response's noise reaches a little past [0, 1]: it enters as it is
  linear <- expect_unbounded(dp_glm(yg ~ a, d, family = gaussian(), delta = 1e-5, epsilon = 1, inference = TRUE,
                                    bounds = unit, progress = FALSE))
  p <- linear$privacy
  expect_length(linear$inference$noise_multiplier, 1)
  expect_identical(p$epsilon, privacy_epsilon(c(p$noise_multiplier, linear$inference$noise_multiplier),
                                              steps = c(p$steps, 1), delta = 1e-5, sample_rate = c(p$sample_rate, 1)))
  expect_lte(p$epsilon, 1)
})

test_that("without noise or clipping, on many rows, the standard errors are glm()'s", {
  skip_if_compiled_only()
  skip_if_not_installed("nnet")
  d <- inference_data(20000, seed = 8)
  for (case in families()) {
    fit <- family_fit(case, d, delta = 1e-6, noise_multiplier = 0, max_norm = Inf, sample_rate = 1, steps = 1500,
                      learning_rate = 0.05, inference = TRUE, progress = FALSE)
    reference <- if (identical(case$family, "multinomial")) {
      invisible(utils::capture.output(m <- nnet::multinom(case$formula, d, Hess = TRUE, reltol = 1e-12, maxit = 500)))
      m
    } else glm(case$formula, case$family, d)
    v <- vcov(reference)
    if (case$label == "linear") {
      # the linear model's is the sandwich (White's), long-hand here
      x <- model.matrix(reference)
      bread <- solve(crossprod(x))
      v <- bread %*% crossprod(x * residuals(reference)) %*% bread
      expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(reference)))), tolerance = 0.03)
    }
    expect_equal(coefficient_order(coef(fit)), coefficient_order(coef(reference)), tolerance = 2e-3,
                 label = case$label)
    expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(v))), tolerance = 0.01, label = case$label)
    expect_equal(unname(cov2cor(vcov(fit))), unname(cov2cor(v)), tolerance = 0.01, label = case$label)
  }
})

test_that("with public bounds the covariance is mapped as the coefficients are", {
  skip_if_compiled_only()
  d <- inference_data(3000)
  d$price <- 100 + 400 * d$a
  d$lang <- 10 + 50 * d$yg
  scaled <- d
  scaled$price <- (d$price - 50) / 500
  scaled$lang <- (d$lang - 0) / 60
  set.seed(9)
  own <- dp_glm(lang ~ price + b, d, family = gaussian(),
                bounds = list(price = c(50, 550), lang = c(0, 60), b = c(0, 1)), epsilon = 2, delta = 1e-5,
                inference = TRUE, progress = FALSE)
  # the oracle: the columns scaled long-hand, fitted without bounds
  set.seed(9)
  inner <- expect_unbounded(dp_glm(lang ~ price + b, scaled, family = gaussian(), epsilon = 2, delta = 1e-5,
                                   inference = TRUE, progress = FALSE))
  # price per own unit: theta / 500, the intercept shifted by -50 theta / 500;
  # the response times 60
  map <- 60 * rbind(c(1, -50 / 500, 0), c(0, 1 / 500, 0), c(0, 0, 1))
  expect_equal(unname(vcov(own)), unname(map %*% vcov(inner) %*% t(map)), tolerance = 1e-10)
  expect_equal(unname(coef(own)), unname(drop(map %*% coef(inner))), tolerance = 1e-10)
})

test_that("an inference fit carries nothing of its data, and neighbours differ only in its releases", {
  skip_if_compiled_only()
  set.seed(12)
  n <- 400
  d <- data.frame(id = 7654321.125 + 1:n, a = runif(n), g = factor(sample(c("p", "q"), n, TRUE), levels = c("p", "q", "rare")))
  d$y <- rbinom(n, 1, plogis(2 * d$a - 1))
  values <- c(d$id[c(1, 200, n)], d$a[c(1, 2, n)])
  other <- d
  other$a[7] <- NA
  released <- c("coefficients", "scaled_coefficients", "inference")
  for (family in c("binomial", "gaussian")) {
    fit <- function(data) {
      set.seed(3)
      # y is 0/1: a linear model's response on [0, 1]
      unvouched(dp_glm(y ~ a + g, data, family = family, epsilon = 1, delta = 1e-5,
                       bounds = c(list(a = c(0, 2)), if (family == "gaussian") list(y = c(0, 1))),
                       inference = TRUE, progress = FALSE))
    }
    base <- fit(d)
    alt <- fit(other)
    bytes <- serialize(base, NULL)
    for (v in values) expect_length(grepRaw(writeBin(v, raw(), endian = "big"), bytes, fixed = TRUE), 0)
    keep <- setdiff(names(base), released)
    expect_identical(alt[keep], base[keep], label = family)
    expect_null(base$trace)
    # the releases alike in everything but their values
    shape <- function(x) rapply(x, function(v) attributes(v), how = "list")
    expect_identical(shape(alt$inference), shape(base$inference), label = family)
    expect_identical(names(base$inference), c("vcov", "parts", "correction", "share", "noise_multiplier",
                                                "diagnostic"))
    alt[released] <- base[released]
    expect_identical(capture.output(print(summary(alt))), capture.output(print(summary(base))), label = family)
  }
})

test_that("a row whose features overflow is zero in the releases too, as in the training", {
  skip_if_compiled_only()
  # its squared norm is Inf, so the training counts it as zero: the fit is
  # that of the data set with the row blank, releases and all
  d <- inference_data(2000)
  for (case in families()) {
    # without bounds, which would clamp the row's value
    fits <- lapply(c(1e200, NA), function(v) {
      d$a[3] <- v
      set.seed(5)
      unvouched(expect_unbounded(dp_glm(case$formula, d, family = case$family, epsilon = 1, delta = 1e-5,
                                        inference = TRUE, progress = FALSE)))
    })
    expect_identical(coef(fits[[1]]), coef(fits[[2]]), label = case$label)
    expect_identical(vcov(fits[[1]]), vcov(fits[[2]]), label = case$label)
  }
})

test_that("at a fixed seed, 95% intervals cover the truth about 95% of the time", {
  skip_if_compiled_only()
  truth <- c(-0.5, 1, -1)
  covered <- vapply(1:30, function(r) {
    set.seed(100 + r)
    d <- data.frame(a = runif(2000), b = runif(2000))
    d$y <- rbinom(2000, 1, plogis(truth[1] + truth[2] * d$a + truth[3] * d$b))
    fit <- dp_glm(y ~ a + b, d, epsilon = 4, delta = 1e-5, inference = TRUE, bounds = unit_bounds(d, c("a", "b")),
                  progress = FALSE)
    ci <- confint(fit)
    ci[, 1] <= truth & truth <= ci[, 2]
  }, logical(3))
  # 90 intervals: at 95% coverage, fewer than 80 covering has chance 0.0004
  expect_gte(sum(covered), 80)
  expect_lte(sum(covered), 90)
})

# The noise each release of `code` draws (what it releases less the vector
# it was given), with the multiplier and the source it was given, recorded
# as release() returns.
releases_drawn <- function(code) {
  drawn <- list()
  record <- function(z, secure, noise) drawn[[length(drawn) + 1L]] <<- list(z = z, secure = secure, noise = noise)
  ns <- asNamespace("Quorvantis")
  suppressMessages(trace("release", exit = bquote(.(record)(z, secure, noisy - v)), where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("release", where = ns)))
  fit <- code
  list(fit = fit, drawn = drawn)
}

test_that("every release's noise is drawn at the multiplier reported, seeded and secure", {
  skip_if_compiled_only()
  # 30 features: a release holds 930 to 1000 values, two fits a case
  set.seed(15)
  n <- 400
  d <- as.data.frame(matrix(runif(n * 30), n))
  d$yb <- rbinom(n, 1, 0.4)
  d$yg <- rnorm(n, 0.5, 0.2)
  unit <- unit_bounds(d, paste0("V", 1:30))
  # the linear response enters as it is; the intervals are beside the point
  fit <- function(case) {
    run <- function() {
      unvouched(dp_glm(case$formula, d, family = case$family, epsilon = 1, delta = 1e-5, steps = 40,
                       inference = TRUE, secure = case$secure, bounds = unit, progress = FALSE))
    }
    if (case$family$family == "gaussian") expect_unbounded(run()) else run()
  }
  cases <- case_table(c("formula", "family", "secure"),
    list("linear, seeded", yg ~ . - yb, gaussian(), FALSE),
    list("linear, secure", yg ~ . - yb, gaussian(), TRUE),
    list("logistic, seeded", yb ~ . - yg, binomial(), FALSE),
    list("logistic, secure", yb ~ . - yg, binomial(), TRUE))
  for (case in cases) {
    standardised <- c()
    for (seed in 1:2) {
      set.seed(seed)
      got <- with_byte_source(fixed_bytes(seed), releases_drawn(fit(case)))
      expect_identical(vapply(got$drawn, `[[`, 0, "z"), got$fit$inference$noise_multiplier, label = case$label)
      expect_true(all(vapply(got$drawn, `[[`, NA, "secure") == case$secure), label = case$label)
      standardised <- c(standardised, unlist(lapply(got$drawn, function(r) r$noise / r$z)))
    }
    # 1900 draws or more: within 8% (5 standard errors) of 1
    expect_gt(length(standardised), 1800)
    expect_equal(sqrt(mean(standardised^2)), 1, tolerance = 0.08, label = case$label)
  }
  # a secure release is gaussian_mechanism() at sensitivity 1 on the vector
  # of the parts over their bounds, scaled back: the same bits from the same bytes
  a <- matrix(c(2, 0.5, -1, 0.5, 3, 0.25, -1, 0.25, 1), 3)
  parts <- list(bread = list(value = a, limit = 4), bias = list(value = c(0.3, -0.2, 0.1), limit = 0.5))
  weights <- c(bread = sqrt(0.8), bias = sqrt(0.2))
  got <- with_byte_source(fixed_bytes(5), Quorvantis:::release(parts, weights, 2.5, TRUE))
  upper <- upper.tri(a)
  v <- c(weights[["bread"]] * c(diag(a), sqrt(2) * a[upper]) / 4, weights[["bias"]] * parts$bias$value / 0.5)
  noisy <- with_byte_source(fixed_bytes(5), gaussian_mechanism(v, sensitivity = 1, noise_multiplier = 2.5))
  bread <- noisy[1:6] * 4 / weights[["bread"]]
  expected <- diag(bread[1:3])
  expected[upper] <- bread[4:6] / sqrt(2)
  expected[lower.tri(a)] <- t(expected)[lower.tri(a)]
  expect_identical(got$bread, expected)
  expect_identical(got$bias, noisy[7:9] * 0.5 / weights[["bias"]])
  expect_identical(got$sd, c(bread = 2.5 * 4 / weights[["bread"]], bias = 2.5 * 0.5 / weights[["bias"]]))
})

test_that("the linear model's bread and meat are their sums long-hand, each row clipped to its bound", {
  skip_if_compiled_only()
  set.seed(14)
  n <- 300
  x <- cbind("(Intercept)" = 1, a = runif(n), b = runif(n))
  y <- drop(x %*% c(0.2, 0.5, -0.3)) + rnorm(n, sd = 1.5)
  w <- c(runif(n - 100), rep(1, 100))
  theta <- c(0.1, 0.4, -0.2)
  # the centred rows, and the bread's bound: 1 + (p - 1) / 6 for p = 3
  centred <- cbind(1, x[, 2] - 0.5, x[, 3] - 0.5)
  bread_limit <- 4 / 3
  r <- drop(x %*% theta) - y
  # bounds above and below 1: at C = 2 the meat's C^2 = 4 is above C, at 0.5 below it
  for (C in c(0.5, 2)) {
    got <- Quorvantis:::release_statistics("gaussian", x, Quorvantis:::centred_basis(colnames(x))$columns, y, w,
                                           NULL, theta, matrix(0, 3, 3), C)
    h <- C / (w * sqrt(rowSums(x^2)))
    psi <- w * pmax(pmin(r, h), -h)
    bread <- meat <- matrix(0, 3, 3)
    clipped <- c(meat = 0, between = 0)
    for (i in seq_len(n)) {
      o <- tcrossprod(centred[i, ])
      m <- psi[i]^2 * o
      size <- sqrt(sum(m^2))
      clipped <- clipped + c(size > C^2, size > min(C, C^2) && size <= max(C, C^2))
      meat <- meat + m * min(1, C^2 / size)
      if (abs(r[i]) <= h[i]) bread <- bread + w[i] * o * min(1, bread_limit / (w[i] * sum(centred[i, ]^2)))
    }
    # some rows are clipped at C^2, and some lie between C and C^2
    expect_true(all(clipped > 0), label = paste("C =", C))
    expect_equal(got$meat$value, meat, tolerance = 1e-12, label = paste("C =", C))
    expect_identical(got$meat$limit, C^2)
    expect_equal(got$bread$value, bread, tolerance = 1e-12, label = paste("C =", C))
    expect_identical(got$bread$limit, bread_limit)
  }
})

test_that("the optimiser's part is the covariance of the sgd result under the training's noise, in closed form", {
  skip_if_compiled_only()
  # sgd at rate r on the quadratic of curvature H / n: delta_t = A delta_(t-1)
  # - r e_t, A = I - r H / n, e_t of covariance S = (1 - q) / (q n^2) J +
  # (z C / (q n))^2 I, the minibatch's sampling and the training's Gaussian
  # noise on a mean gradient.  The mean of delta_t over the window W is
  # sum_s M_s e_s, M_s = -(r / |W|) sum_(t in W, t >= s) A^(t - s).
  n <- 2000
  q <- 0.05
  z <- 1.5
  C <- 0.8
  steps <- 120
  rate <- 0.05
  H <- n * matrix(c(0.6, 0.2, 0.2, 0.3), 2)
  J <- n * matrix(c(0.002, 0.0005, 0.0005, 0.001), 2)
  privacy <- list(noise_multiplier = z, max_norm = C, sample_rate = q, steps = steps)
  S <- (1 - q) / (q * n^2) * J + diag((z * C / (q * n))^2, 2)
  A <- diag(2) - rate * H / n
  powers <- Reduce(function(p, k) p %*% A, seq_len(steps), diag(2), accumulate = TRUE)
  cases <- case_table(c("average", "window"),
    list("averaged", TRUE, seq(steps / 2 + 1, steps)),
    list("last iterate", FALSE, steps))
  for (case in cases) {
    V <- matrix(0, 2, 2)
    for (s in seq_len(steps)) {
      M <- Reduce(`+`, powers[case$window[case$window >= s] - s + 1], matrix(0, 2, 2)) * rate / length(case$window)
      V <- V + M %*% S %*% t(M)
    }
    # five runs of 200 replicates: each variance within 25% (5 standard errors)
    set.seed(3)
    runs <- replicate(5, Quorvantis:::optimiser_variance(H, J, n, privacy, list(optimizer = "sgd", learning_rate = rate,
                                                                                  average = case$average), c(0, 0))$cov)
    got <- apply(runs, 1:2, mean)
    expect_equal(diag(got), diag(V), tolerance = 0.25, label = case$label)
    expect_equal(got[1, 2] / sqrt(prod(diag(got))), V[1, 2] / sqrt(prod(diag(V))), tolerance = 0.15,
                 label = case$label)
  }
})

test_that("SGD intervals are withheld, warning, where the simulated run ends short; the warning follows the release", {
  skip_if_compiled_only()
  ns <- asNamespace("Quorvantis")
  simulate <- ns$optimiser_variance
  d <- inference_data(1000)
  other <- d
  other$yb[7] <- 1 - other$yb[7]
  other$a[9] <- NA
  # the simulation's shortfall set by hand: a function of what it is
  # given and returns, never of the rows
  on.exit({
    assign("optimiser_variance", simulate, ns)
    lockBinding("optimiser_variance", ns)
  })
  cases <- case_table(c("offset", "withheld"),
    list("the run reaches its optimum", 0, FALSE),
    list("the run ends far short", 1e3, TRUE))
  for (case in cases) {
    unlockBinding("optimiser_variance", ns)
    assign("optimiser_variance", function(...) {
      out <- simulate(...)
      out$offset[] <- case$offset
      out
    }, ns)
    for (data in list(d, other)) {
      set.seed(2)
      warned <- FALSE
      fit <- withCallingHandlers(
        dp_glm(yb ~ a + b, data, epsilon = 2, delta = 1e-5, bounds = list(a = c(0, 1), b = c(0, 1)),
               inference = TRUE, progress = FALSE),
        quorvantis_inference_warning = function(w) { warned <<- TRUE; invokeRestart("muffleWarning") })
      expect_identical(warned, case$withheld, label = case$label)
      expect_identical(all(is.na(confint(fit))), case$withheld, label = case$label)
      expect_identical(any(is.na(confint(fit))), case$withheld, label = case$label)
      expect_identical(grepl("intervals withheld", paste(capture.output(print(summary(fit))), collapse = " ")),
                       case$withheld, label = case$label)
    }
  }
})

test_that("on an imbalanced design with a large slope DP-SGD's intervals are withheld, not wrong", {
  skip_if_compiled_only()
  # 3% positives, slope 8: the default run stops short of glm()'s optimum
  set.seed(8)
  d <- data.frame(a = runif(3000), b = runif(3000))
  d$y <- rbinom(3000, 1, plogis(-7 + 8 * d$a^2 - d$b))
  expect_warning(fit <- dp_glm(y ~ a + b, d, epsilon = 4, delta = 1e-6, bounds = list(a = c(0, 1), b = c(0, 1)),
                               inference = TRUE, progress = FALSE),
                 "ends .* standard errors short", class = "quorvantis_inference_warning")
  expect_true(all(is.na(confint(fit))))
  expect_gt(fit$inference$diagnostic$shortfall, 0.5)
})

test_that("DP-SGD intervals are withheld where the released bread's noise swamps its information, from the release alone", {
  skip_if_compiled_only()
  unit <- list(a = c(0, 1), b = c(0, 1))
  ns <- asNamespace("Quorvantis")
  real_release <- get("release", ns)
  swap <- function(f) {
    unlockBinding("release", ns)
    assign("release", f, ns)
    lockBinding("release", ns)
  }
  on.exit(swap(real_release))
  fit_with <- function(data, f, family, epsilon, replay = NULL) {
    recorded <- list()
    swap(function(parts, weights, z, secure) {
      out <- if (is.null(replay)) real_release(parts, weights, z, secure) else replay[[length(recorded) + 1L]]
      recorded[[length(recorded) + 1L]] <<- out
      out
    })
    set.seed(4)
    warned <- FALSE
    fit <- withCallingHandlers(
      dp_glm(f, data, family = family, epsilon = epsilon, delta = 1e-5, bounds = unit, inference = TRUE,
             progress = FALSE),
      quorvantis_inference_warning = function(w) { warned <<- TRUE; invokeRestart("muffleWarning") },
      # the linear response is left as it is, on purpose: its noise runs a
      # little past [0, 1]
      quorvantis_unbounded_warning = function(w) invokeRestart("muffleWarning"))
    swap(real_release)
    list(fit = fit, warned = warned, releases = recorded)
  }
  # long-hand: the released bread, its eigenvalues floored at the noise sd
  # of one entry, their mean over that sd
  signal_by_hand <- function(r) {
    s <- r$sd[["bread"]]
    mean(pmax(eigen((r$bread + t(r$bread)) / 2, TRUE, only.values = TRUE)$values, s)) / s
  }
  noisy <- "released bread's noise is large against the information"
  big <- inference_data(3000)
  small <- inference_data(300)
  # 3000 rows at epsilon 4 release a bread far above its noise, 300 Poisson
  # rows at epsilon 1 do not
  cases <- case_table(c("data", "formula", "family", "epsilon", "withheld"),
    list("linear, 3000 rows, epsilon 4", big, yg ~ a + b, gaussian(), 4, FALSE),
    list("Poisson, 300 rows, epsilon 1", small, yp ~ a + b, poisson(), 1, TRUE))
  for (case in cases) {
    got <- fit_with(case$data, case$formula, case$family, case$epsilon)
    d <- got$fit$inference$diagnostic
    expect_equal(d$signal, signal_by_hand(got$releases[[1]]), tolerance = 1e-10, label = case$label)
    expect_identical(d$signal < 15, case$withheld, label = case$label)
    expect_identical(any(grepl(noisy, Quorvantis:::diagnostic_problems(d))), case$withheld, label = case$label)
    if (case$withheld) {
      expect_true(got$warned, label = case$label)
      expect_true(all(is.na(confint(got$fit))), label = case$label)
    }
  }
  # the linear fit's releases replayed for it and for a neighbour, as made
  # and with the bread shrunk a hundredfold: the verdict and the signal are
  # the release's, whatever the rows
  made <- fit_with(big, yg ~ a + b, gaussian(), 4)$releases
  planted <- made
  planted[[1]]$bread <- planted[[1]]$bread / 100
  neighbour <- big
  neighbour$yg[1] <- 0.9
  neighbour$a[2] <- 0.999
  replays <- case_table(c("releases", "withheld"),
    list("the releases as made", made, FALSE),
    list("the bread planted a hundredfold smaller", planted, TRUE))
  for (case in replays) {
    a <- fit_with(big, yg ~ a + b, gaussian(), 4, case$releases)
    b <- fit_with(neighbour, yg ~ a + b, gaussian(), 4, case$releases)
    expect_identical(b$fit$inference$diagnostic$signal, a$fit$inference$diagnostic$signal, label = case$label)
    expect_equal(a$fit$inference$diagnostic$signal, signal_by_hand(case$releases[[1]]), tolerance = 1e-10,
                 label = case$label)
    expect_identical(c(a$warned, b$warned), rep(case$withheld, 2), label = case$label)
    expect_identical(c(all(is.na(confint(a$fit))), all(is.na(confint(b$fit)))), rep(case$withheld, 2),
                     label = case$label)
    expect_identical(any(grepl(noisy, Quorvantis:::diagnostic_problems(b$fit$inference$diagnostic))),
                     case$withheld, label = case$label)
  }
})
