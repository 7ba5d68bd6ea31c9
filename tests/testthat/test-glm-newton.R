# dp_glm(method = "newton"): the parts long-hand and their bounds, the
# budget, the noise drawn on every path, what a fit carries, and its
# intervals' diagnostic.

newton_data <- function(n, seed = 1) {
  set.seed(seed)
  d <- data.frame(a = runif(n), b = runif(n))
  eta <- -0.5 + d$a - d$b
  d$yb <- rbinom(n, 1, plogis(eta))
  d$yg <- 0.4 + 0.3 * d$a - 0.2 * d$b + rnorm(n, sd = 0.1)
  d$yp <- rpois(n, exp(eta + 1))
  d
}
unit <- list(a = c(0, 1), b = c(0, 1))

newton_families <- function() {
  case_table(c("family", "formula", "mean"),
    list("logistic", binomial(), yb ~ a + b, plogis),
    list("linear", gaussian(), yg ~ a + b, identity),
    list("Poisson", poisson(), yp ~ a + b, exp))
}

# E over y of f(y) under the model at mean mu, by summing the distribution.
model_mean <- function(family, mu, f) {
  if (family == "binomial") return((1 - mu) * f(0) + mu * f(1))
  k <- 0:400
  sum(dpois(k, mu) * f(k))
}

test_that("a step's score, Hessian and meat are their sums long-hand, each row within its bound", {
  skip_if_compiled_only()
  ns <- asNamespace("Quorvantis")
  set.seed(2)
  n <- 40
  x <- cbind(1, matrix(runif(n * 2), n) - 0.5)
  # two rows far out, so that their parts are clipped
  x[1, ] <- c(1, 30, -20)
  w <- c(runif(n - 1), 1)
  C <- 0.7
  for (case in newton_families()) {
    family <- case$family$family
    theta <- c(0.3, -0.4, 0.2)
    mu <- case$mean(drop(x %*% theta))
    y <- switch(family, binomial = rbinom(n, 1, mu), gaussian = mu + rnorm(n, sd = 0.3), poisson = rpois(n, mu))
    y[1] <- if (family == "binomial") 1 else 400
    s <- sqrt(rowSums(x^2))
    bound_h <- Quorvantis:::newton_hessian_bound(family, 3, C, 2)
    score <- numeric(3)
    hessian <- meat <- matrix(0, 3, 3)
    for (i in seq_len(n)) {
      h <- if (family == "gaussian") C / s[i] else C / (2 * s[i])
      clamp <- function(v) pmax(pmin(v, h), -h)
      if (family == "gaussian") {
        g <- w[i] * clamp(mu[i] - y[i]) * x[i, ]
        d <- w[i] * (abs(mu[i] - y[i]) < h)
        v <- (w[i] * clamp(mu[i] - y[i]))^2
      } else {
        m <- model_mean(family, mu[i], function(k) clamp(mu[i] - k))
        g <- w[i] * (clamp(mu[i] - y[i]) - m) * x[i, ]
        d <- w[i] * model_mean(family, mu[i], function(k) clamp(mu[i] - k) * (mu[i] - k))
        v <- w[i]^2 * (model_mean(family, mu[i], function(k) clamp(mu[i] - k)^2) - m^2)
      }
      # each row within its bound: the score C, the meat C^2 / 4 (C^2 linear)
      expect_lte(sqrt(sum(g^2)), C * (1 + 1e-12))
      expect_lte(v * s[i]^2, (if (family == "gaussian") C^2 else C^2 / 4) * (1 + 1e-12))
      hi <- d * tcrossprod(x[i, ])
      norm_h <- sqrt(sum(hi^2))
      if (norm_h > bound_h) hi <- hi * (bound_h / norm_h)
      score <- score + g
      hessian <- hessian + hi
      meat <- meat + v * tcrossprod(x[i, ])
    }
    got <- ns$newton_parts(family, x, mu, y, w, rep(TRUE, n), ifelse(family == "gaussian", C, C / 2) / s, s^2, C,
                           bound_h, meat = TRUE)
    expect_equal(got$score$value, score, tolerance = 1e-7, label = case$label)
    expect_equal(got$hessian$value, hessian, tolerance = 1e-7, label = case$label)
    expect_equal(got$meat$value, meat, tolerance = 1e-7, label = case$label)
    expect_identical(c(got$score$limit, got$meat$limit), c(C, if (family == "gaussian") C^2 else C^2 / 4))
  }
})

test_that("the epsilon spent is the accountant's for the warm start and the steps, within the budget", {
  skip_if_compiled_only()
  d <- newton_data(300)
  cases <- case_table(c("epsilon", "steps", "neighbours", "accountant"),
    list("eps 1, default steps", 1, NULL, "add_remove", "pld"),
    list("eps 4, 3 steps, replace one", 4, 3L, "replace_one", "pld"),
    list("eps 0.5, rdp", 0.5, 5L, "add_remove", "rdp"))
  for (case in cases) {
    fit <- dp_glm(yb ~ a + b, d, epsilon = case$epsilon, delta = 1e-6, bounds = unit, method = "newton",
                  steps = case$steps, neighbours = case$neighbours, accountant = case$accountant)
    p <- fit$privacy
    expect_identical(p$steps, if (is.null(case$steps)) 7 else case$steps + 1, label = case$label)
    expect_identical(p$sample_rate, 1)
    expect_equal(p$epsilon, privacy_epsilon(p$noise_multiplier, steps = p$steps, delta = 1e-6,
                                            accountant = case$accountant, neighbours = case$neighbours),
                 tolerance = 1e-12, label = case$label)
    expect_lte(p$epsilon, case$epsilon)
    expect_gte(p$epsilon, 0.99 * case$epsilon)
  }
})

# What each release of `code` returned, with the parts' values and bounds
# it was given.
newton_releases <- function(code) {
  got <- list()
  record <- function(parts, weights, z, secure, out) {
    got[[length(got) + 1L]] <<- list(parts = parts, weights = weights, z = z, secure = secure, out = out)
  }
  ns <- asNamespace("Quorvantis")
  suppressMessages(trace("release", exit = bquote(.(record)(parts, weights, z, secure, returnValue())), where = ns,
                         print = FALSE))
  on.exit(suppressMessages(untrace("release", where = ns)))
  fit <- code
  list(fit = fit, releases = got)
}

test_that("on blank rows every release is pure noise at the scale its public bound sets, seeded and secure", {
  skip_if_compiled_only()
  # all weights 0: each release is its noise alone, whose scale the test
  # takes from the public bounds: the score's C, the Hessian's bound long-hand
  # (min(r2 / 4, C sqrt(r2) / 4) logistic, r2 linear, r2 = 1 + (p - 1) / 4),
  # the meat's C^2 / 4 (C^2 linear), the warm start's cap, over the weights
  n <- 200
  set.seed(4)
  d <- as.data.frame(matrix(runif(n * 12), n))
  d$yb <- rbinom(n, 1, 0.4)
  d$yg <- runif(n)
  d$w <- 0
  p <- 13
  r2 <- 1 + (p - 1) / 4
  cases <- case_table(c("formula", "family", "secure", "hessian", "meat", "cap"),
    list("logistic, seeded", yb ~ . - yg - w, binomial(), FALSE, function(C) min(r2 / 4, C * sqrt(r2) / 4),
         function(C) C^2 / 4, 1),
    list("logistic, secure", yb ~ . - yg - w, binomial(), TRUE, function(C) min(r2 / 4, C * sqrt(r2) / 4),
         function(C) C^2 / 4, 1),
    list("linear, seeded", yg ~ . - yb - w, gaussian(), FALSE, function(C) r2, function(C) C^2, 16),
    list("linear, secure", yg ~ . - yb - w, gaussian(), TRUE, function(C) r2, function(C) C^2, 16))
  for (case in cases) {
    standardised <- c()
    for (seed in 1:3) {
      set.seed(seed)
      got <- with_byte_source(fixed_bytes(seed), newton_releases(suppressWarnings(
        dp_glm(case$formula, d, family = case$family, weights = w, epsilon = 1, delta = 1e-5, method = "newton",
               inference = TRUE, secure = case$secure))))
      z <- got$fit$privacy$noise_multiplier
      C <- got$fit$privacy$max_norm
      for (r in got$releases) {
        expect_identical(r$z, z, label = case$label)
        expect_identical(r$secure, case$secure, label = case$label)
        last <- length(r$parts) == 3L
        scale <- c(score = C / sqrt(if (last) 0.4 else 0.5), hessian = case$hessian(C) / sqrt(if (last) 0.3 else 0.5),
                   meat = case$meat(C) / sqrt(0.3), warm = case$cap)
        for (k in setdiff(names(r$out), "sd")) {
          v <- r$out[[k]]
          # a matrix's off-diagonal noise is sqrt(2) smaller
          if (is.matrix(v)) v <- c(diag(v), sqrt(2) * v[upper.tri(v)])
          standardised <- c(standardised, v / (z * scale[[k]]))
        }
      }
    }
    expect_gt(length(standardised), 1500)
    # within 8% of 1 (more than 5 standard errors)
    expect_equal(sqrt(mean(standardised^2)), 1, tolerance = 0.08, label = case$label)
    expect_lt(abs(mean(standardised)), 0.1)
  }
})

test_that("without noise the fit reaches glm()'s, and its standard errors are glm()'s", {
  skip_if_compiled_only()
  d <- newton_data(5000)
  for (case in newton_families()) {
    ref <- glm(case$formula, case$family, d)
    # a bound no row reaches: the clipped score is the likelihood's
    fit <- dp_glm(case$formula, d, family = case$family, delta = 1e-6, noise_multiplier = 0,
                  bounds = c(unit, list(yg = c(-1, 2))),
                  method = "newton", max_norm = 1e6, steps = 12, inference = TRUE) |>
      suppressWarnings(classes = "quorvantis_inference_warning")
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-8, label = case$label)
    # the linear model's meat is the rows' own, glm()'s is the pooled variance
    expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(ref)))), tolerance = 0.05, label = case$label)
  }
})

test_that("the Poisson bound is k sqrt(mu0) s from the warm start, k raised where the noise is small", {
  skip_if_compiled_only()
  # long-hand from the released warm start (the mean of log1p(y) capped at
  # 12) and the public n, p and z: k = max(4, 0.5 sqrt(0.5) sqrt(n) / z)
  d <- newton_data(2000)
  r2 <- 1 + 2 / 4
  cases <- case_table(c("z", "k"),
    list("noisy: k is 4", 10, 4),
    list("little noise: k follows sqrt(n) / z", 1, 0.5 * sqrt(0.5) * sqrt(2000)))
  for (case in cases) {
    set.seed(5)
    got <- newton_releases(dp_glm(yp ~ a + b, d, family = poisson(), noise_multiplier = case$z, delta = 1e-6,
                                  bounds = unit, method = "newton"))
    warm <- got$releases[[1]]$out$warm
    mu0 <- expm1(min(max(warm / 2000, 0.005 * 12), 0.995 * 12))
    C <- case$k * sqrt(mu0) * sqrt(1 + 2 / 12)
    H <- C * sqrt(r2) * sqrt(4 * mu0) / 2
    expect_equal(got$fit$privacy$max_norm, C, tolerance = 1e-12, label = case$label)
    for (r in got$releases[-1]) {
      expect_equal(c(r$parts$score$limit, r$parts$hessian$limit), c(C, H), tolerance = 1e-12, label = case$label)
    }
  }
})

test_that("without noise the Poisson fit is glm()'s on overdispersed counts, which the noisy bound clamps", {
  skip_if_compiled_only()
  # counts of spread means and gamma frailty: the warm start's scale (near
  # their geometric mean) sits well below many rows' means
  set.seed(8)
  n <- 400
  d <- data.frame(a = runif(n), b = runif(n))
  d$y <- rpois(n, exp(0.5 + 3 * d$a - d$b) * rgamma(n, 1, 1))
  ref <- coef(glm(y ~ a + b, poisson(), d))
  free <- dp_glm(y ~ a + b, d, family = poisson(), noise_multiplier = 0, delta = 1e-6, bounds = unit,
                 method = "newton", steps = 20)
  expect_equal(unname(coef(free)), unname(ref), tolerance = 1e-8)
  expect_identical(free$privacy$max_norm, Inf)
  # the bound a noisy fit of these rows takes (k = 4) moves a coefficient
  # by more than 0.1: the fixture is one the clamp biases
  mu0 <- expm1(mean(pmin(log1p(d$y), 12)))
  clamped <- dp_glm(y ~ a + b, d, family = poisson(), noise_multiplier = 0, delta = 1e-6, bounds = unit,
                    method = "newton", steps = 20, max_norm = 4 * sqrt(mu0) * sqrt(1 + 2 / 12))
  expect_gt(max(abs(coef(clamped) - ref)), 0.1)
})

test_that("a Newton fit carries nothing of its data, and neighbours differ only in what it releases", {
  skip_if_compiled_only()
  set.seed(12)
  n <- 400
  d <- data.frame(id = 7654321.125 + 1:n, a = runif(n), g = factor(sample(c("p", "q"), n, TRUE)))
  d$y <- rbinom(n, 1, plogis(2 * d$a - 1))
  d$k <- rpois(n, 3)
  values <- c(d$id[c(1, 200, n)], d$a[c(1, 2, n)])
  cases <- case_table(c("formula", "family", "released"),
    list("logistic", y ~ a + g, binomial(), c("coefficients", "scaled_coefficients", "inference")),
    # the Poisson bound follows the warm start, a release
    list("Poisson", k ~ a + g, poisson(), c("coefficients", "scaled_coefficients", "inference", "privacy")))
  for (case in cases) {
    fit <- function(data) {
      set.seed(3)
      suppressWarnings(dp_glm(case$formula, data, family = case$family, epsilon = 1, delta = 1e-5,
                              bounds = list(a = c(0, 2)), inference = TRUE, method = "newton"))
    }
    base <- fit(d)
    bytes <- serialize(base, NULL)
    for (v in values) expect_length(grepRaw(writeBin(v, raw(), endian = "big"), bytes, fixed = TRUE), 0)
    shape <- function(x) rapply(x, function(v) attributes(v), how = "list")
    for (row_change in list(function(o) { o$a[7] <- NA; o }, function(o) { o$y[7] <- 1 - o$y[7]; o$k[7] <- 50; o })) {
      alt <- fit(row_change(d))
      keep <- setdiff(names(base), case$released)
      expect_identical(alt[keep], base[keep], label = case$label)
      expect_identical(shape(alt$inference), shape(base$inference), label = case$label)
      expect_identical(names(alt$privacy), names(base$privacy))
    }
  }
})

test_that("intervals are withheld, with a warning and in summary(), where the noise swamps the information", {
  skip_if_compiled_only()
  # 300 rows at epsilon 0.5: the released Hessian is mostly noise
  d <- newton_data(300)
  expect_warning(small <- dp_glm(yb ~ a + b, d, epsilon = 0.5, delta = 1e-6, bounds = unit, method = "newton",
                                 inference = TRUE), class = "quorvantis_inference_warning")
  expect_true(all(is.na(confint(small))))
  expect_true(all(is.na(summary(small)$coefficients[, "Std. Error"])))
  expect_match(paste(capture.output(print(summary(small))), collapse = "\n"), "withheld: the released Hessian")
  # 2e4 rows at epsilon 4: the intervals are given, and summary() says why
  big <- newton_data(2e4)
  expect_no_warning(fit <- dp_glm(yb ~ a + b, big, epsilon = 4, delta = 1e-6, bounds = unit, method = "newton",
                                  inference = TRUE))
  expect_true(all(is.finite(confint(fit))))
  expect_match(paste(capture.output(print(summary(fit))), collapse = "\n"), "the diagnostic finds the run converged")
})

test_that("the Newton method refuses what it does not fit", {
  skip_if_compiled_only()
  d <- newton_data(100)
  d$k <- factor(sample(c("x", "y", "z"), 100, TRUE))
  expect_error(dp_glm(k ~ a, d, family = "multinomial", epsilon = 1, delta = 1e-6, method = "newton"),
               "fits binomial\\(\\), gaussian\\(\\) and poisson\\(\\)")
  expect_error(dp_glm(yb ~ a, d, epsilon = 1, delta = 1e-6, method = "newton", optimizer = "sgd"),
               "`optimizer` is an argument of method = \"sgd\"")
  expect_error(dp_glm(yb ~ a, d, epsilon = 1, delta = 1e-6, method = "quasi"), "`method` must be")
  expect_error(dp_glm(yb ~ a, d, epsilon = 1, delta = 1e-6, method = "newton", steps = 0, bounds = unit),
               "`steps` must be")
})

# Runs `code` with the package's function `name` replaced by `value`.
with_swapped <- function(name, value, code) {
  ns <- asNamespace("Quorvantis")
  old <- get(name, ns)
  swap <- function(v) {
    unlockBinding(name, ns)
    assign(name, v, ns)
    lockBinding(name, ns)
  }
  swap(value)
  on.exit(swap(old))
  code
}

test_that("the replicates draw the Hessian's noise at the released scale, each step's own", {
  skip_if_compiled_only()
  # the closed form of the release's noise on a p x p Hessian: sd s on the
  # diagonal, s / sqrt(2) off it; a generator drawing at a planted wrong
  # scale must fail the same check
  p <- 3
  at_scale <- function(draw, s) {
    set.seed(8)
    v <- unlist(lapply(1:3000, function(k) {
      a <- draw(p, s)
      c(diag(a), sqrt(2) * a[upper.tri(a)]) / s
    }))
    abs(sqrt(mean(v^2)) - 1) < 0.03 && abs(mean(v)) < 0.03
  }
  draw <- Quorvantis:::hessian_noise
  cases <- case_table(c("draw", "holds"),
    list("the replicates' draw", draw, TRUE),
    list("planted: 6% too large", function(p, s) draw(p, 1.06 * s), FALSE),
    list("planted: the diagonal's scale off it", function(p, s) {
      a <- draw(p, s)
      a[upper.tri(a)] <- sqrt(2) * a[upper.tri(a)]
      a[lower.tri(a)] <- t(a)[lower.tri(a)]
      a
    }, FALSE))
  for (case in cases) expect_identical(at_scale(case$draw, 2.5), case$holds, label = case$label)
  # and newton_inference() draws each step's noise at that step's released
  # sd, and the truth's at the last window's (steps 3 and 4 of 4)
  asked <- c()
  sds <- lapply(1:4, function(t) c(score = 0.1, hessian = t / 10, meat = 0.2))
  path <- matrix(c(0, 0, 0.1, 0.2, 0.15, 0.25, 0.16, 0.26, 0.16, 0.26), 5, 2, byrow = TRUE)
  basis <- list(to_theta = diag(2), from_theta = diag(2), centred = 1L)
  set.seed(2)
  with_swapped("hessian_noise", function(p, sd) {
    asked <<- c(asked, sd)
    draw(p, sd)
  }, Quorvantis:::newton_inference(diag(c(50, 30)), diag(c(40, 20)), sds, path, 1L, 1000, basis, c("a", "b")))
  reps <- Quorvantis:::newton_replicates
  expect_identical(as.vector(table(asked)), c(reps, reps, 2L * reps, 2L * reps))
  expect_identical(sort(unique(asked)), (1:4) / 10)
})

test_that("the weak-direction check follows the released Hessian by Weyl's bound, and withholds below it", {
  skip_if_compiled_only()
  # released quantities set by hand: the check is the smallest eigenvalue of
  # the released (window-averaged) Hessian over the 0.95 quantile of its
  # noise's spectral norm, here simulated long-hand from the closed form
  p <- 3
  s <- 1
  set.seed(5)
  norms <- replicate(4000, {
    a <- matrix(rnorm(p * p, sd = s / sqrt(2)), p)
    a <- (a + t(a)) / sqrt(2)
    diag(a) <- rnorm(p, sd = s)
    max(abs(eigen(a, TRUE, only.values = TRUE)$values))
  })
  q95 <- quantile(norms, 0.95, names = FALSE)
  q <- qr.Q(qr(matrix(c(1, 1, 1, 1, -1, 0, 1, 1, -2), 3)))
  # one step: the window is the last step alone, at noise sd s
  sds <- list(c(score = 0.5, hessian = s, meat = 0.5))
  path <- rbind(c(0, 0, 0), c(0.3, 0.2, 0.1))
  basis <- list(to_theta = diag(3), from_theta = diag(3), centred = 1L)
  cases <- case_table(c("values", "withheld"),
    list("all directions strong", c(300, 200, 100), FALSE),
    list("a weak direction the noise explains", c(300, 200, -0.5 * q95), FALSE),
    list("a direction far below the noise", c(300, 200, -2 * q95), TRUE))
  for (case in cases) {
    raw <- q %*% diag(case$values) %*% t(q)
    run <- function() {
      set.seed(9)
      Quorvantis:::newton_inference(raw, diag(c(200, 100, 50)), sds, path, 1L, 5000, basis, c("i", "a", "b"))
    }
    got <- run()
    expect_equal(got$diagnostic$weyl, min(case$values) / q95, tolerance = 0.08, label = case$label)
    # the same released quantities give the same record, bit for bit
    expect_identical(run(), got, label = case$label)
    problems <- Quorvantis:::diagnostic_problems(got$diagnostic)
    expect_identical(any(grepl("weakest eigenvalue", problems)), case$withheld, label = case$label)
  }
})

test_that("neighbours given the same releases get the same weak-direction verdict, warning and NA", {
  skip_if_compiled_only()
  # the releases of a fit on d replayed for d and for a neighbour, with the
  # last step's Hessian planted far below its noise: both warn, both give NA,
  # and their inference records are identical
  d <- newton_data(3000)
  ns <- asNamespace("Quorvantis")
  real_release <- get("release", ns)
  set.seed(6)
  recorded <- list()
  with_swapped("release", function(parts, weights, z, secure) {
    out <- real_release(parts, weights, z, secure)
    recorded[[length(recorded) + 1L]] <<- out
    out
  }, dp_glm(yb ~ a + b, d, epsilon = 4, delta = 1e-6, bounds = unit, method = "newton", inference = TRUE))
  last <- length(recorded)
  planted <- recorded
  # the last window of six logistic steps: steps 4 to 6
  for (k in last - 0:2) {
    planted[[k]]$hessian <- planted[[k]]$hessian - diag(c(0, 0, 40 * planted[[k]]$sd[["hessian"]]))
  }
  neighbour <- d
  neighbour$yb[1] <- 1 - neighbour$yb[1]
  neighbour$a[2] <- 0.999
  run <- function(data, releases) {
    warned <- FALSE
    fit <- withCallingHandlers(replay_fit(data, releases), quorvantis_inference_warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    })
    list(fit = fit, warned = warned)
  }
  replay_fit <- function(data, releases) {
    k <- 0L
    set.seed(7)
    with_swapped("release", function(parts, weights, z, secure) {
      k <<- k + 1L
      releases[[k]]
    }, dp_glm(yb ~ a + b, data, epsilon = 4, delta = 1e-6, bounds = unit, method = "newton", inference = TRUE))
  }
  cases <- case_table(c("releases", "withheld"),
    list("the releases as made", recorded, FALSE),
    list("the last window's Hessian planted below its noise", planted, TRUE))
  for (case in cases) {
    a <- run(d, case$releases)
    b <- run(neighbour, case$releases)
    expect_identical(b$fit$inference, a$fit$inference, label = case$label)
    expect_identical(b$fit$coefficients, a$fit$coefficients, label = case$label)
    expect_identical(c(a$warned, b$warned), rep(case$withheld, 2), label = case$label)
    expect_identical(all(is.na(confint(a$fit))), case$withheld, label = case$label)
    expect_identical(any(grepl("weakest eigenvalue", Quorvantis:::diagnostic_problems(a$fit$inference$diagnostic))),
                     case$withheld, label = case$label)
  }
})
