# dp_count(), dp_sum(), dp_mean(), dp_var(), dp_sd(): the noise drawn is
# that of the mechanisms, and the release holds nothing else of the data.

test_that("each release adds the mechanisms' own noise, bit for bit", {
  skip_if_compiled_only()
  set.seed(2)
  # on a grid of 1/8, so that every sum is exact whatever its order
  x <- c(round(800 * rbeta(200, 2, 5)) / 8, NA, 150, -3)
  kept <- pmin(pmax(x[!is.na(x)], 0), 100)
  filled <- pmin(pmax(ifelse(is.na(x), 50, x), 0), 100)
  z <- Quorvantis:::cdp_multiplier(1, 1e-6)
  on_bytes <- function(code) Quorvantis:::with_byte_source(fixed_bytes(7), code)
  r <- Quorvantis:::mean_count_share(list(delta = 0))
  cases <- list(
    list("count, add/remove", function() coef(dp_count(x, 0.5)), function() laplace_mechanism(length(x), 1, 0.5)),
    list("sum, add/remove, Gaussian", function() coef(dp_sum(x, c(0, 100), 1, delta = 1e-6)),
         function() gaussian_mechanism(sum(kept), 100, noise_multiplier = z)),
    list("sum, replace-one", function() coef(dp_sum(x, c(0, 100), 1, neighbours = "replace_one")),
         function() length(x) * 50 + laplace_mechanism(sum(filled - 50), 100, 1)),
    # the mean's sums go out in one Laplace release of L1 sensitivity 1 (one
    # grid step per coordinate for rounding): the centred sum in units of w
    # (replace-one) or w/2 over its share, the count over its share, and
    # sum (u - x)(x - l) in units of w^2/4 at weight 1/4 (replace-one) or
    # (1 - r) / 2 (add/remove)
    list("mean, replace-one", function() coef(dp_mean(x, c(0, 100), 2, neighbours = "replace_one")),
         function() {
           g <- 2^-41
           u <- c(1 / 100, 0.25 / 2500)
           out <- laplace_mechanism(c(sum(filled - 50), sum((100 - filled) * filled)) * u, 1 + 4 * g, 2, granularity = g)
           50 + out[1] / u[1] / length(x)
         }),
    list("mean, add/remove", function() coef(dp_mean(x, c(0, 100), 1)), function() {
      g <- 2^-40
      u <- c(r, (1 - r) / 50, (1 - r) / 2 / 2500)
      out <- laplace_mechanism(c(length(kept), sum(kept - 50), sum((100 - kept) * kept)) * u, 1 + 6 * g, 1,
                               granularity = g) / u
      50 + out[2] / out[1]
    }),
    # replace-one: the centred sums of y and y^2 at weights 0.9 and (1 +
    # sqrt(0.1))^2 / 4 of 0.85 of the budget, the higher sums at 0.15 / 0.83
    list("variance, replace-one", function() coef(dp_var(x, c(0, 100), 1, neighbours = "replace_one")),
         function() {
           g <- 2^-40
           y <- filled - 50
           inner <- (100 - filled) * filled
           u <- c(0.9 * 0.85 / 100, (1 + sqrt(0.1))^2 / 4 * 0.85 / 2500, 0.15 / 0.83 / 100^3 * 8, 0.15 / 0.83 / 100^4 * 16)
           out <- laplace_mechanism(c(sum(y), sum(y^2), sum(y * inner), sum(y^2 * inner)) * u, 1 + 8 * g, 1,
                                    granularity = g) / u
           n <- length(x)
           (out[2] - out[1]^2 / n) / (n - 1)
         })
  )
  for (case in cases) {
    got <- on_bytes(case[[2]]())
    expect_identical(unname(got), on_bytes(case[[3]]()), label = case[[1]])
  }
})

test_that("the spread is released beside the estimate and enters the standard error", {
  skip_if_compiled_only()
  set.seed(3)
  x <- c(100 * rbeta(300, 2, 5), NA, 120)
  kept <- pmin(pmax(x[!is.na(x)], 0), 100)
  filled <- pmin(pmax(ifelse(is.na(x), 50, x), 0), 100)
  n <- length(x)
  g <- 2^-40
  on_bytes <- function(code) Quorvantis:::with_byte_source(fixed_bytes(13), code)
  r <- Quorvantis:::mean_count_share(list(delta = 0))
  both <- function(o) unname(c(coef(o), o$std.error))
  # the largest weight a with a (1 - t^2) <= 0.2 + b (1 - t) on [0, 1], by brute force
  t <- seq(0, 1 - 1e-9, length.out = 1e6)
  free <- function(b) min((0.2 + b * (1 - t)) / (1 - t^2))
  cases <- list(
    list("mean, replace-one", function() both(dp_mean(x, c(0, 100), 1, neighbours = "replace_one", spread = 0.2)),
         function() {
           u <- c(0.8 / 100, (1 + sqrt(0.2))^2 / 4 / 2500)
           out <- laplace_mechanism(c(sum(filled - 50), sum((100 - filled) * filled)) * u, 1 + 4 * g, 1,
                                    granularity = g) / u
           est <- 50 + out[1] / n
           v <- (n * (100 - est) * est - out[2]) / (n - 1)
           c(est, sqrt((sqrt(2) * 100 / (0.8 * n))^2 + v / n))
         }),
    list("mean, add/remove", function() both(dp_mean(x, c(0, 100), 1, spread = 0.2)), function() {
      b <- (1 - r) * 0.8
      u <- c(r * 0.8, b / 50, free(b) / 2500)
      out <- laplace_mechanism(c(length(kept), sum(kept - 50), sum((100 - kept) * kept)) * u, 1 + 6 * g, 1,
                               granularity = g) / u
      m <- out[1]
      est <- 50 + out[2] / m
      v <- (m * (100 - est) * est - out[3]) / (m - 1)
      noise <- sqrt((sqrt(2) * 50 / b)^2 + (est - 50)^2 * (sqrt(2) / (r * 0.8))^2) / m
      c(est, sqrt(noise^2 + v / m))
    }),
    # sum y^3 = w^2/4 sum y - T3, sum y^4 = w^2/4 sum y^2 - T4, and mu_4 the
    # fourth moment about the mean from them
    list("variance, add/remove", function() both(dp_var(x, c(0, 100), 1)), function() {
      y <- kept - 50
      inner <- (100 - kept) * kept
      sh <- c(0.2, 0.35, 0.45, 0.3125, 0.3125)
      u <- sh / c(1, 50, 2500, 100^3 / 8, 100^4 / 16)
      out <- laplace_mechanism(c(length(y), sum(y), sum(y^2), sum(y * inner), sum(y^2 * inner)) * u, 1 + 10 * g, 1,
                               granularity = g) / u
      m <- out[1]; S <- out[2]; Q <- out[3]
      est <- (Q - S^2 / m) / (m - 1)
      sd <- sqrt(2) * c(1, 50, 2500) / sh[1:3]
      dn <- S^2 / (m^2 * (m - 1)) - (Q - S^2 / m) / (m - 1)^2
      noise <- sqrt((sd[3] / (m - 1))^2 + (2 * S / (m * (m - 1)) * sd[2])^2 + (dn * sd[1])^2)
      d <- S / m
      p4 <- (2500 * Q - out[5]) / m
      p3 <- (2500 * S - out[4]) / m
      mu4 <- p4 - 4 * d * p3 + 6 * d^2 * Q / m - 3 * d^4
      c(est, sqrt(noise^2 + (mu4 - est^2) / m))
    })
  )
  for (case in cases) {
    expect_equal(on_bytes(case[[2]]()), on_bytes(case[[3]]()), tolerance = 1e-9, label = case[[1]])
  }
  expect_error(dp_mean(x, c(0, 100), 1, spread = 1), "`spread` must be a single number in \\[0, 0.9\\]")
})

test_that("one row moves the sums released together by at most the budget", {
  skip_if_compiled_only()
  # each row's share of each sum, long-hand, on bounds [2, 12]
  l <- 2; u <- 12; m <- 7
  f <- list(count = function(x) 1 + 0 * x, sum = function(x) x - m, spread = function(x) (u - x) * (x - l),
            squares = function(x) (x - m)^2, cubes = function(x) (x - m) * (u - x) * (x - l),
            fourths = function(x) (x - m)^2 * (u - x) * (x - l))
  x <- seq(l, u, length.out = 601)
  # the privacy loss of the worst row, in units of epsilon (Laplace) or rho
  # (Gaussian): a row added (against none) or a row's value changed
  loss <- function(d, laplace, changed) {
    per <- lapply(names(d$share), function(q) {
      v <- f[[q]](x)
      step <- if (changed) abs(outer(v, v, "-")) else abs(v)
      d$share[[q]] * (if (laplace) step / d$sensitivity[[q]] else (step / d$sensitivity[[q]])^2)
    })
    max(Reduce(`+`, per))
  }
  for (delta in c(0, 1e-6)) for (nb in c("add_remove", "replace_one")) for (spread in c(0, 0.3)) {
    s <- Quorvantis:::stats_settings(1, delta, nb, 0.95, FALSE, NULL, 10)
    for (stat in c("mean", "var")) {
      design <- if (stat == "mean") Quorvantis:::mean_design else Quorvantis:::var_design
      d <- design(s, spread, u - l)
      label <- paste(stat, nb, if (delta == 0) "Laplace" else "Gaussian", "spread", spread)
      worst <- loss(d, delta == 0, nb == "replace_one")
      expect_lte(worst, 1 + 1e-9, label = label)
      # the mean's weights, and the variance's under add/remove, spend it all
      if (stat == "mean" || (nb == "add_remove" && spread == 0)) expect_gt(worst, 0.97, label = label)
      # the free weights (Laplace) are the largest that fit
      if (nb == "add_remove" && spread == 0 && (stat == "mean" || delta == 0)) {
        k <- if (stat == "mean") "spread" else c("cubes", "fourths")
        d$share[k] <- d$share[k] * 1.03
        expect_gt(loss(d, delta == 0, FALSE), 1, label = label)
      }
    }
  }
})

test_that("the seeded path follows set.seed() and has the stated spread", {
  skip_if_compiled_only()
  set.seed(5)
  a <- coef(dp_count(numeric(0), 1, by = factor(rep("g", 0), levels = paste0("g", 1:4000)), secure = FALSE))
  set.seed(5)
  b <- coef(dp_count(numeric(0), 1, by = factor(rep("g", 0), levels = paste0("g", 1:4000)), secure = FALSE))
  expect_identical(a, b)
  # empty groups: the count is noise alone, clamped at 0; E max(L, 0) = b / 2
  expect_equal(mean(a), 0.5, tolerance = 0.08)
  expect_equal(mean(a > 0), 0.5, tolerance = 0.05)
})

test_that("a release carries nothing of the data and has the same shape for neighbours", {
  skip_if_compiled_only()
  x <- c(12.345678901, 87.654321098, 33.3333333317, 71.2468013579)
  y <- x[-1]
  calls <- list(
    mean = function(v) dp_mean(v, c(0, 100), 1),
    var = function(v) dp_var(v, c(0, 100), 1, delta = 1e-6),
    sd = function(v) dp_sd(v, c(0, 100), 1),
    median = function(v) dp_median(v, c(0, 100), 1),
    median_interval = function(v) dp_quantile(v, c(0.2, 0.5), c(0, 100), 1, spread = 0.4),
    sum = function(v) dp_sum(v, c(0, 100), 1),
    mean_spread = function(v) dp_mean(v, c(0, 100), 1, spread = 0.2),
    var_spread = function(v) dp_var(v, c(0, 100), 1, spread = 0.2, neighbours = "replace_one"),
    histogram_by = function(v) dp_histogram(v, c(0, 50, 100), 1, by = factor(rep("a", length(v)), levels = c("a", "b")))
  )
  secrets <- c(x, mean(x), var(x), sum(x), median(x), sd(x))
  for (name in names(calls)) {
    a <- calls[[name]](x)
    bytes <- serialize(a, NULL, xdr = FALSE)
    for (v in secrets) {
      expect_length(grepRaw(writeBin(v, raw()), bytes, fixed = TRUE), 0L)
    }
    shape <- function(o) rapply(unclass(o), function(e) c(class(e), length(e), names(e)), how = "unlist")
    expect_identical(shape(a), shape(calls[[name]](y)), label = name)
    expect_silent(calls[[name]](c(y, NA, Inf)))
  }
})

test_that("public arguments are checked, data never described by value", {
  skip_if_compiled_only()
  expect_error(dp_mean("a", c(0, 1), 1), "`x` must be a numeric vector, not a single character value")
  expect_error(dp_mean(1:3, c(1, 0), 1), "`bounds` must be two finite numbers, lower < upper")
  expect_error(dp_mean(1:3, c(0, 3), 1, by = c("a", "b", "a")), "`by` must be NULL or a factor")
  expect_error(dp_mean(1:3, c(0, 3), 1, neighbours = "replace"), "`neighbours` must be one of")
})

test_that("intervals of the mean cover the population value", {
  skip_if_compiled_only()
  set.seed(11)
  hits <- replicate(300, {
    r <- dp_mean(100 * rbeta(1000, 2, 5), c(0, 100), 0.5, secure = FALSE)
    ci <- confint(r)
    ci[1] <= 100 * 2 / 7 && 100 * 2 / 7 <= ci[2]
  })
  expect_gt(mean(hits), 0.93)
})

test_that("confint() covers the population mean and variance at its level", {
  skip_if_compiled_only()
  # a cell where noise and sampling weigh alike: leaving either out of the
  # interval, or taking the noise as normal, shows
  set.seed(12)
  mu <- 100 * 2 / 7
  sigma2 <- 100^2 * 10 / (7^2 * 8)
  calls <- list(
    mean_ar = function(x) dp_mean(x, c(0, 100), 0.3, secure = FALSE),
    mean_ro = function(x) dp_mean(x, c(0, 100), 0.3, neighbours = "replace_one", secure = FALSE),
    var_ar = function(x) dp_var(x, c(0, 100), 3, secure = FALSE),
    var_ro = function(x) dp_var(x, c(0, 100), 3, neighbours = "replace_one", secure = FALSE))
  truth <- c(mean_ar = mu, mean_ro = mu, var_ar = sigma2, var_ro = sigma2)
  hits <- replicate(600, {
    x <- 100 * rbeta(1000, 2, 5)
    vapply(names(calls), function(k) {
      ci <- confint(calls[[k]](x))
      ci[1] <= truth[[k]] && truth[[k]] <= ci[2]
    }, TRUE)
  })
  for (k in names(calls)) {
    expect_gt(mean(hits[k, ]), 0.925, label = k)
    expect_lt(mean(hits[k, ]), 0.975, label = k)
  }
})

test_that("the interval's multiplier has the coverage of the noise's law", {
  skip_if_compiled_only()
  cq <- Quorvantis:::calibrated_quantile
  # noise alone: Laplace, normal
  levels <- c(0.9, 0.95, 0.99)
  expect_equal(vapply(levels, cq, 0, 0, 1, 1), log(1 / (1 - levels)) / sqrt(2), tolerance = 1e-4)
  expect_equal(cq(0.95, 0, 1, 0), qnorm(0.975), tolerance = 1e-6)
  # Laplace plus normal, the sampling variance's estimate off by a normal
  # error: the coverage by integrating the densities long-hand
  cover <- function(c, sd, floor, laplace) {
    b <- sqrt(laplace / 2)
    given <- function(v) integrate(function(t) exp(-abs(t) / b) / (2 * b) * (pnorm((c - t) / sqrt(v)) - pnorm((-c - t) / sqrt(v))),
                                   -Inf, Inf, rel.tol = 1e-10)$value
    integrate(Vectorize(function(z) dnorm(z) * given(floor - laplace + max(1 - floor + sd * z, 0))), -8, 8,
              rel.tol = 1e-8)$value
  }
  # a release whose noise dominates: its interval is the Laplace noise's
  # (one value under replace-one), wider than the normal's, and the normal's
  # with Gaussian noise; under add/remove two Laplace values, in between
  set.seed(4)
  x <- 100 * rbeta(1e4, 2, 5)
  multiplier <- function(...) {
    r <- dp_mean(x, c(0, 100), 0.01, secure = FALSE, ...)
    unname(diff(confint(r)[1, ]) / (2 * r$std.error))
  }
  expect_equal(multiplier(neighbours = "replace_one"), log(20) / sqrt(2), tolerance = 0.01)
  expect_equal(multiplier(delta = 1e-6, neighbours = "replace_one"), qnorm(0.975), tolerance = 0.01)
  expect_equal(multiplier(delta = 1e-6), qnorm(0.975), tolerance = 0.01)
  expect_gt(multiplier(), qnorm(0.975) + 0.03)
  expect_lt(multiplier(), log(20) / sqrt(2))
  for (case in list(c(0, 0.6, 0.3), c(0.3, 0.5, 0.2), c(0.8, 0.3, 0.25))) {
    c95 <- cq(0.95, case[1], case[2], case[3])
    expect_equal(cover(c95, case[1], case[2], case[3]), 0.95, tolerance = 2e-4)
  }
})

test_that("the stated error of the estimated sampling variance is its spread over releases", {
  skip_if_compiled_only()
  # one data set, many releases: the sampling variance each estimates moves
  # by the noise alone, by as much as spread_error says
  set.seed(21)
  x <- 100 * rbeta(2000, 2, 5)
  calls <- list(
    mean_ar = function() dp_mean(x, c(0, 100), 0.2, secure = FALSE),
    mean_ro = function() dp_mean(x, c(0, 100), 0.2, neighbours = "replace_one", secure = FALSE),
    var_ar = function() dp_var(x, c(0, 100), 3, secure = FALSE),
    var_ro = function() dp_var(x, c(0, 100), 3, neighbours = "replace_one", secure = FALSE))
  for (k in names(calls)) {
    got <- t(replicate(500, {
      r <- calls[[k]]()
      c(sampling = unname(r$std.error^2 - r$noise_scale^2), stated = r$spread_error$sd * unname(r$std.error^2))
    }))
    expect_equal(sd(got[, "sampling"]) / mean(got[, "stated"]), 1, tolerance = 0.15, label = k)
  }
})
