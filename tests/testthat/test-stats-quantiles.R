# The exponential mechanism's law, sampled exactly, against its closed form.

test_that("a quantile is drawn with the exponential mechanism's probabilities", {
  skip_if_compiled_only()
  # grid 0..7, data at 2 and 5, p = 0.5: r(y) = 0, 0, 1, 1, 1, 2, 2, 2
  cases <- list(list("lambda 1", 1), list("lambda 1/4", 0.25))
  for (case in cases) {
    rate <- list(s = case[[2]] * 2^10, t = 2^10)
    bytes <- Quorvantis:::block_reader()
    draws <- Quorvantis:::with_byte_source(fixed_bytes(3),
      Quorvantis:::exp_quantile(c(2, 5), 0.5, 0, 8, rate, bytes, m = 6000))
    r <- c(0, 0, 1, 1, 1, 2, 2, 2)
    p <- exp(-case[[2]] * abs(r - 1))
    p <- p / sum(p)
    f <- tabulate(draws + 1, 8) / length(draws)
    expect_true(all(abs(f - p) <= 4 * sqrt(p * (1 - p) / length(draws))), label = case[[1]])
  }
})

test_that("several quantiles come out in order of probs, each near its target", {
  skip_if_compiled_only()
  set.seed(4)
  x <- 100 * rbeta(5000, 2, 5)
  probs <- c(0.9, 0.1, 0.5)
  r <- dp_quantile(x, probs, c(0, 100), 2, secure = FALSE)
  expect_named(coef(r), c("90%", "10%", "50%"))
  expect_equal(unname(coef(r)), unname(quantile(x, probs)), tolerance = 0.02)
  expect_identical(is.na(confint(r)[, 1]), c(`90%` = TRUE, `10%` = TRUE, `50%` = TRUE))
})

test_that("the law holds where the sampler's classes, window and tail all come into play", {
  skip_if_compiled_only()
  # closed form per interval: length times exp(-lambda |r - p n|), p n on the
  # 2^-10 grid; one long interval far from the target outweighs short ones
  cases <- list(
    list("long interval three ranks off", c(1, 2, 3, 4, 5, 6), 0.5, 256, 1),
    list("fractional exponents", c(1, 2, 3, 4, 5, 6), 0.3, 256, 0.75),
    list("tied rows and a gap", c(3, 3, 3, 9, 9, 200), 0.5, 1024, 2),
    list("long classes in the geometric tail", c(10000, 10001, 10002, 50000, 50001, 50002), 0.5, 65536, 1)
  )
  for (case in cases) {
    pos <- case[[2]]
    n <- length(pos)
    rate <- list(s = case[[5]] * 2^10, t = 2^10)
    bytes <- Quorvantis:::block_reader()
    draws <- Quorvantis:::with_byte_source(fixed_bytes(11),
      Quorvantis:::exp_quantile(pos, case[[3]], 0, case[[4]], rate, bytes, m = 1e5))
    r <- findInterval(0:(case[[4]] - 1), pos)
    w <- exp(-case[[5]] * abs(r - round(case[[3]] * n * 1024) / 1024))
    p <- tapply(w, r, sum) / sum(w)
    f <- tabulate(findInterval(draws, pos) + 1, n + 1)[as.integer(names(p)) + 1] / length(draws)
    expect_true(all(abs(f - p) <= 4.5 * sqrt(p * (1 - p) / length(draws))), label = case[[1]])
  }
})

test_that("data tied just off a bound are released without delay", {
  skip_if_compiled_only()
  # 2^32 grid points against 4 near the median: the grid-wide proposals of
  # old would need about 2^30 tries
  x <- c(rep(0, 1000), rep(1e-9, 1000))
  r <- dp_median(x, c(0, 1), epsilon = 1, secure = FALSE)
  expect_true(coef(r) >= 0 && coef(r) <= 1e-9)
  q <- dp_quantile(c(rep(1, 500), rep(1 - 1e-9, 500)), c(0.4, 0.6), c(0, 1), epsilon = 1, secure = FALSE)
  expect_true(all(coef(q) >= 1 - 2e-9))
})

test_that("the sampler's Poisson(1) and geometric draws have their laws", {
  skip_if_compiled_only()
  bytes <- Quorvantis:::block_reader()
  draws <- Quorvantis:::with_byte_source(fixed_bytes(5), list(
    poisson = Quorvantis:::poisson1(1e5, bytes), zeros = Quorvantis:::zeros_before_one(1e5, bytes)))
  cases <- list(list("Poisson(1)", draws$poisson, exp(-1) / factorial(0:5)),
                list("zero bits before a one", draws$zeros, 2^-(1:6)))
  for (case in cases) {
    p <- case[[3]]
    f <- tabulate(case[[2]] + 1, length(p)) / length(case[[2]])
    expect_true(all(abs(f - p) <= 4.5 * sqrt(p * (1 - p) / length(case[[2]]))), label = case[[1]])
  }
})

test_that("an interval's margin is the quantile of the sampling's normal plus the mechanism's Laplace", {
  skip_if_compiled_only()
  set.seed(21)
  z <- rnorm(4e5)
  l <- rexp(4e5) - rexp(4e5)
  cases <- list(list("Laplace alone, 95%", 0, 0.95), list("mixed, 95%", 0.4, 0.95), list("mixed, 90%", 0.75, 0.9),
                list("normal alone, 80%", 1, 0.8))
  for (case in cases) {
    rho <- case[[2]]
    tab <- Quorvantis:::margin_table(case[[3]])
    mc <- quantile(sqrt(rho) * z + sqrt((1 - rho) / 2) * l, (1 + case[[3]]) / 2, names = FALSE)
    expect_equal(approx(tab$rho, tab$k, rho)$y, mc, tolerance = 0.01, label = case[[1]])
  }
})

test_that("an endpoint's target moves by at most one rank, the right way, when a row is added", {
  skip_if_compiled_only()
  # the utility -|r(y) - t(n)| keeps its sensitivity 1 + 2^-10 only if the
  # target, rounded to 2^-10 as the sampler does, moves within [0, 1] but
  # for that rounding
  tab <- Quorvantis:::margin_table(0.95)
  for (p in c(0, 0.01, 0.5, 0.93, 1)) for (b in c(1e-3, 0.7, 40, 2000)) {
    t <- round(1024 * vapply(0:3000, function(n) Quorvantis:::interval_ranks(n, p, b, tab), numeric(2)))
    step <- t[, -1] - t[, -ncol(t)]
    expect_true(all(step >= -1 & step <= 1025), label = sprintf("p = %g, b = %g", p, b))
  }
})

test_that("a median's interval is two more exponential-mechanism draws, at their share and ranks", {
  skip_if_compiled_only()
  set.seed(8)
  x <- c(100 * rbeta(400, 2, 5), NA, 130)
  pos <- sort(round(pmin(pmax(x[!is.na(x)], 0), 100) / 100 * (2^32 - 1)))
  n <- length(pos)
  unit <- function(y) y / (2^32 - 1) * 100
  cases <- list(list("add/remove, 0.3", 0.3, "add_remove", 2, 1), list("replace-one, 0.6", 0.6, "replace_one", 1, 1))
  for (case in cases) {
    sp <- case[[2]]
    got <- Quorvantis:::with_byte_source(fixed_bytes(17),
      dp_median(x, c(0, 100), case[[4]], neighbours = case[[3]], spread = sp))
    want <- Quorvantis:::with_byte_source(fixed_bytes(17), {
      bytes <- Quorvantis:::block_reader()
      m <- if (case[[3]] == "replace_one") length(x) else n
      p <- if (case[[3]] == "replace_one") sort(round(pmin(pmax(ifelse(is.na(x), 50, x), 0), 100) / 100 * (2^32 - 1))) else pos
      r_est <- Quorvantis:::exact_rate(case[[4]] * (1 - sp) / (2 * (1 + 2^-10)), length(x))
      r_end <- Quorvantis:::exact_rate(case[[4]] * sp / 2 / (2 * (1 + 2^-10)), length(x))
      est <- Quorvantis:::exp_quantile(p, 0.5, 0, 2^32, r_est, bytes)
      ranks <- Quorvantis:::interval_ranks(m, 0.5, r_end$t / r_end$s, Quorvantis:::margin_table(0.95))
      ends <- vapply(ranks, function(t) Quorvantis:::exp_quantile(p, 0.5, 0, 2^32, r_end, bytes, rank = t), 0)
      c(unit(est), range(unit(c(ends, est))))
    })
    expect_identical(unname(c(coef(got), confint(got))), want, label = case[[1]])
    expect_true(all(is.na(confint(got, level = 0.9))), label = case[[1]])
  }
  expect_true(all(is.na(confint(dp_median(x, c(0, 100), 1)))))
})

test_that("a median's interval covers the population median", {
  skip_if_compiled_only()
  set.seed(12)
  truth <- 100 * qbeta(0.5, 2, 5)
  hits <- replicate(200, {
    ci <- confint(dp_median(100 * rbeta(1000, 2, 5), c(0, 100), 1, spread = 0.5, secure = FALSE))
    ci[1] <= truth && truth <= ci[2]
  })
  expect_gt(mean(hits), 0.9)
  expect_lt(mean(hits), 0.99)
})

test_that("a median read from a partial sort draws what the whole sort draws", {
  skip_if_compiled_only()
  # the lazy read must hand the sampler the same order statistics, also
  # where it needs ranks beyond its window (rows tied around the target)
  set.seed(31)
  cases <- list(list("spread data, epsilon 1", 100 * rbeta(20000, 2, 5), 1),
                list("small budget", 100 * rbeta(20000, 2, 5), 0.05),
                list("tied around the median", c(runif(9000, 0, 40), rep(50, 2000), runif(9000, 60, 100)), 1))
  for (case in cases) {
    x <- case[[2]]
    got <- Quorvantis:::with_byte_source(fixed_bytes(41), dp_median(x, c(0, 100), case[[3]]))
    want <- Quorvantis:::with_byte_source(fixed_bytes(41), {
      pos <- sort(round(x / 100 * (2^32 - 1)))
      r <- Quorvantis:::exact_rate(case[[3]] / (2 * (1 + 2^-10)), length(x))
      Quorvantis:::exp_quantile(pos, 0.5, 0, 2^32, r, Quorvantis:::block_reader()) / (2^32 - 1) * 100
    })
    expect_identical(unname(coef(got)), want, label = case[[1]])
  }
})
