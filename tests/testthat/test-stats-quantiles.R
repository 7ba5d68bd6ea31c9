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

# JointExp's law, long-hand: every non-decreasing tuple of a small grid, its
# gaps' row counts against their targets, weight exp(-lambda sum min(|c - g|, C)).
joint_longhand <- function(pos, probs, hi, lambda, C) {
  n <- length(pos)
  m <- length(probs)
  grid <- as.matrix(expand.grid(rep(list(0:(hi - 1)), m)))
  grid <- grid[apply(grid, 1, function(r) all(diff(r) >= 0)), , drop = FALSE]
  r <- matrix(findInterval(grid, pos), nrow(grid))
  t <- c(0, round(probs * n * 1024) / 1024, n)
  counts <- t(apply(cbind(0, r, n), 1, diff))
  u <- rowSums(pmin(abs(sweep(counts, 2, diff(t))), C))
  w <- exp(-lambda * u)
  list(key = apply(grid, 1, paste, collapse = ","), p = w / sum(w))
}

test_that("several quantiles are drawn with JointExp's probabilities", {
  skip_if_compiled_only()
  cases <- list(list("two quantiles, rows apart", c(2, 5), c(0.3, 0.7), 8, 0.8, 1000),
                list("three, tied rows, clipped gaps", c(1, 1, 4, 6), c(0.25, 0.5, 0.75), 8, 1.2, 1.5),
                list("no rows", numeric(0), c(0.2, 0.9), 6, 1, 5),
                list("all rows tied, one run", c(3, 3, 3), c(0.5, 0.6), 7, 2, 1000))
  for (case in cases) {
    lh <- joint_longhand(case[[2]], case[[3]], case[[4]], case[[5]], case[[6]])
    draws <- Quorvantis:::with_byte_source(fixed_bytes(5), {
      bytes <- Quorvantis:::block_reader()
      t(replicate(10000, Quorvantis:::joint_quantiles(case[[2]], case[[3]], 0, case[[4]], case[[5]], bytes,
                                                      C = case[[6]])))
    })
    f <- as.numeric(table(factor(apply(draws, 1, paste, collapse = ","), levels = lh$key))) / nrow(draws)
    expect_true(all(abs(f - lh$p) <= 4.5 * sqrt(lh$p * (1 - lh$p) / nrow(draws)) + 1e-12), label = case[[1]])
  }
})

test_that("a joint release spends its budget at the stated rate", {
  skip_if_compiled_only()
  # n = 3 on [0, 100]: the law of which intervals the two estimates fall
  # in, long-hand at lambda = epsilon (1 - spread) / (2 sensitivity), the
  # sensitivity 2 (1 - least gap share) + (m + 2) 2^-9 under add/remove, 2
  # under replace-one; a rate 10 % off fails here
  x <- c(20, 50, 60)
  probs <- c(0.3, 0.7)
  steps <- 2^32 - 1
  pos <- round(x / 100 * steps)
  len <- c(pos, 2^32) - c(0, pos)
  ar <- 2 * (1 - 0.3) + 4 * 2^-9
  cases <- list(list("add/remove", "add_remove", 0, 3 / (2 * ar)),
                list("replace-one", "replace_one", 0, 3 / 4),
                list("half on an interval", "add_remove", 0.5, 1.5 / (2 * ar)))
  pats <- which(outer(0:3, 0:3, "<="), arr.ind = TRUE) - 1
  for (case in cases) {
    g <- diff(c(0, round(probs * 3 * 1024) / 1024, 3))
    w <- apply(pats, 1, function(p) {
      vol <- if (p[1] == p[2]) len[p[1] + 1] * (len[p[1] + 1] + 1) / 2 else len[p[1] + 1] * len[p[2] + 1]
      vol * exp(-case[[4]] * sum(abs(c(p[1], p[2] - p[1], 3 - p[2]) - g)))
    })
    p <- w / sum(w)
    got <- Quorvantis:::with_byte_source(fixed_bytes(23), t(replicate(3000, {
      y <- round(coef(dp_quantile(x, probs, c(0, 100), 3, neighbours = case[[2]], spread = case[[3]])) / 100 * steps)
      findInterval(y, pos)
    })))
    f <- as.numeric(table(factor(paste(got[, 1], got[, 2]), levels = paste(pats[, 1], pats[, 2])))) / nrow(got)
    expect_true(all(abs(f - p) <= 4.5 * sqrt(p * (1 - p) / nrow(got))), label = case[[1]])
  }
})

test_that("the joint program's window sums are the direct sums, to a relative 1e-12", {
  skip_if_compiled_only()
  # weights over 26 binades, targets on and off whole ranks, clips below
  # and beyond the rows
  set.seed(9)
  direct <- function(F, g, lambda, C) {
    vapply(seq_along(F) - 1, function(i) {
      if (i == 0) return(0)
      b <- 0:(i - 1)
      sum(F[b + 1] * exp(-lambda * pmin(abs(i - b - g), C)))
    }, 0)
  }
  cases <- list(list("target inside, clip inside", 200, 37.25, 0.3, 12.5),
                list("whole target, tiny rate", 50, 20, 0.01, 400),
                list("target beyond the rows", 30, 44.5, 1.5, 3),
                list("target 0, steep rate", 40, 0, 6, 1),
                list("one row", 2, 0.5, 1, 1))
  for (case in cases) {
    F <- rexp(case[[2]]) * exp(runif(case[[2]], -30, 30)) * (runif(case[[2]]) < 0.8)
    got <- Quorvantis:::gap_convolve(F, case[[3]], case[[4]], case[[5]])
    want <- direct(F, case[[3]], case[[4]], case[[5]])
    expect_true(all(abs(got - want) <= 1e-12 * want), label = case[[1]])
  }
})

test_that("draws in proportion to doubles and uniform tuples have their laws", {
  skip_if_compiled_only()
  # weights over binades far apart (the classes lumped below D among them),
  # and the 10 non-decreasing triples of 0..2
  w <- c(3, 1, 0, 2^-3 * 5, 2^-6 * 7, 2^-9, 2^-7 * 3)
  cases <- list(list("classes tabled", NULL), list("classes lumped", 2))
  for (case in cases) {
    d <- Quorvantis:::with_byte_source(fixed_bytes(7), {
      bytes <- Quorvantis:::block_reader()
      replicate(40000, Quorvantis:::draw_weighted(w, bytes, D = case[[2]]))
    })
    p <- w / sum(w)
    f <- tabulate(d, length(w)) / length(d)
    expect_true(all(abs(f - p) <= 4.5 * sqrt(p * (1 - p) / length(d))), label = case[[1]])
  }
  # binades at and next to powers of two, where log2() may round across
  v <- c(2^(-900:900 * 1), 2^(-60:60) * (1 - 2^-53), 2^(-60:60) * (1 + 2^-52), 3 * 2^(-40:40))
  e <- Quorvantis:::binade(v)
  expect_true(all(2^e <= v & v < 2^(e + 1)))
  t3 <- Quorvantis:::with_byte_source(fixed_bytes(8), {
    bytes <- Quorvantis:::block_reader()
    replicate(20000, paste(Quorvantis:::uniform_multiset(3, 3, bytes), collapse = ""))
  })
  expect_setequal(unique(t3), c("000", "001", "002", "011", "012", "022", "111", "112", "122", "222"))
  f <- as.numeric(table(t3)) / length(t3)
  expect_true(all(abs(f - 0.1) <= 4.5 * sqrt(0.09 / length(t3))))
})

test_that("a joint release has the same shape, and says nothing more, for neighbouring data", {
  skip_if_compiled_only()
  set.seed(14)
  x <- 100 * rbeta(300, 2, 5)
  shape <- function(v, ...) {
    r <- dp_quantile(v, c(0.1, 0.5, 0.9), c(0, 100), 1, secure = FALSE, ...)
    r$estimate[] <- 0
    if (!is.null(r$interval)) r$interval[] <- 0
    serialize(r, NULL)
  }
  neighbours <- list(list("a row removed", x[-1]), list("a row added", c(x, 99)),
                     list("a row far outside the bounds", c(x, 1e9)), list("a missing row", c(x, NA)))
  for (case in neighbours) {
    expect_identical(shape(case[[2]]), shape(x), label = case[[1]])
    expect_identical(shape(case[[2]], spread = 0.4), shape(x, spread = 0.4), label = case[[1]])
    expect_silent(dp_quantile(case[[2]], c(0.1, 0.5, 0.9), c(0, 100), 1, secure = FALSE))
  }
  one <- dp_quantile(x, seq(0.05, 0.95, length.out = 13), c(0, 100), 1, secure = FALSE)
  expect_match(one$mechanism, "recursive splitting")
  expect_true(all(diff(coef(one)) >= 0))
})

test_that("a joint release states the accuracy of its bridge of gap errors, before and with the data", {
  skip_if_compiled_only()
  # deciles at epsilon 1: lambda = 1 / (2 (1.8 + 11 2^-9)) less a slack
  # below 1e-4; the j-th rank error has variance 2 j (10 - j) / (10 lambda^2)
  lambda <- 1 / (2 * (1.8 + 11 * 2^-9))
  want <- qnorm(0.975) * sqrt(2 * (1:9) * (9:1) / 10) / lambda
  set.seed(2)
  r <- dp_quantile(100 * rbeta(500, 2, 5), seq(0.1, 0.9, 0.1), c(0, 100), 1, secure = FALSE)
  expect_equal(unname(r$accuracy), want, tolerance = 1e-4)
  expect_equal(dp_accuracy("quantile", n = 500, epsilon = 1, probs = seq(0.1, 0.9, 0.1)), want[5], tolerance = 1e-4)
})
