# dp_sgd(): the engine against long-hand loops, its Poisson batches, its
# privacy bookkeeping and its handling of gradient rows that are not finite.

test_that("full-batch steps match long-hand loops for every optimizer", {
  skip_if_compiled_only()
  set.seed(11)
  x <- matrix(runif(40 * 3), 40, 3)
  y <- runif(40)
  # squared-error gradients, some rows with norms above the bound
  gradient <- function(theta, rows) (drop(x[rows, , drop = FALSE] %*% theta) - 3 * y[rows]) * x[rows, , drop = FALSE]
  clip_row <- function(g, C) {
    norm <- sqrt(sum(g^2))
    if (norm > C) g * (C / norm) else g
  }
  reference <- function(optimizer, z, C, rate, steps) {
    theta <- c(0.5, -0.5, 0)
    m <- v <- numeric(3)
    for (t in seq_len(steps)) {
      total <- numeric(3)
      for (i in seq_len(nrow(x))) total <- total + clip_row(gradient(theta, i)[1, ], C)
      g <- (total + rnorm(3, sd = z * C)) / nrow(x)
      if (optimizer == "sgd") {
        theta <- theta - rate * g
      } else if (optimizer == "momentum") {
        m <- 0.9 * m + g
        theta <- theta - rate * m
      } else {
        m <- 0.9 * m + (1 - 0.9) * g
        v <- 0.999 * v + (1 - 0.999) * g^2
        theta <- theta - rate * (m / (1 - 0.9^t)) / (sqrt(v / (1 - 0.999^t)) + 1e-8)
      }
    }
    theta
  }
  for (optimizer in c("sgd", "momentum", "adam")) {
    set.seed(5)
    fit <- dp_sgd(gradient, c(0.5, -0.5, 0), n = 40, delta = 1e-5, noise_multiplier = 0.7,
                  max_norm = 0.4, sample_rate = 1, steps = 15, optimizer = optimizer,
                  learning_rate = 0.2, average = FALSE, progress = FALSE)
    set.seed(5)
    expect_equal(fit$theta, reference(optimizer, 0.7, 0.4, 0.2, 15), tolerance = 1e-12, label = optimizer)
  }
})

test_that("Poisson batches take each row at the sample rate and divide by its expected size", {
  skip_if_compiled_only()
  n <- 200
  q <- 0.3
  seen <- list()
  # every row's gradient is 1: an sgd step of rate 1 moves theta by -|batch| / (q n)
  gradient <- function(theta, rows) {
    seen[[length(seen) + 1]] <<- rows
    matrix(1, length(rows), 1)
  }
  set.seed(8)
  fit <- dp_sgd(gradient, 0, n, delta = 1e-5, noise_multiplier = 0, sample_rate = q, steps = 400,
                optimizer = "sgd", learning_rate = 1, average = FALSE, trace = TRUE, progress = FALSE)
  sizes <- lengths(seen)
  moves <- -diff(fit$trace[, 1])
  expect_equal(moves[sizes > 0], sizes[sizes > 0] / (q * n), tolerance = 1e-12)
  expect_true(all(moves[sizes == 0] == 0))
  expect_true(all(vapply(seen, function(r) !anyDuplicated(r) && all(r >= 1 & r <= n), NA)))
  # inclusion: each row's count over 400 steps is Binomial(400, 0.3), sd 9.2
  counts <- tabulate(unlist(seen), n)
  expect_lt(abs(mean(counts) - 400 * q), 3 * sqrt(400 * q * (1 - q) / n))
  expect_lt(max(abs(counts - 400 * q)), 5 * sqrt(400 * q * (1 - q)))
  # pairs of rows are taken together about q^2 of the time
  both <- mean(vapply(seen, function(r) (1 %in% r) && (2 %in% r), NA))
  expect_lt(abs(both - q^2), 0.05)
})

test_that("Poisson samples of many steps over an integer n whose k n passes R's integers", {
  skip_if_compiled_only()
  set.seed(5)
  n <- 10000000L
  drawn <- poisson_sampler(n, 1e-6)(300)
  expect_identical(length(drawn$counts), 300L)
  expect_identical(length(drawn$rows), as.integer(sum(drawn$counts)))
  expect_true(all(drawn$rows >= 1L & drawn$rows <= n))
  expect_lt(abs(sum(drawn$counts) - 3000), 4 * sqrt(3000))
})

test_that("Poisson samples drawn many steps at once have the law of independent draws", {
  skip_if_compiled_only()
  # 3 rows at rate 0.3: each of the 8 subsets has probability 0.3^k 0.7^(3 - k)
  set.seed(4)
  draw <- poisson_sampler(3, 0.3)
  drawn <- draw(40000)
  expect_identical(length(drawn$counts), 40000L)
  expect_identical(length(drawn$rows), as.integer(sum(drawn$counts)))
  step <- rep(seq_along(drawn$counts), drawn$counts)
  pattern <- vapply(split(drawn$rows, factor(step, levels = seq_len(40000))),
                    function(r) sum(2^(r - 1)), 0)
  counts <- tabulate(pattern + 1, 8)
  k <- vapply(0:7, function(m) sum(bitwAnd(m, c(1, 2, 4)) > 0), 0)
  expect_gt(stats::chisq.test(counts, p = 0.3^k * 0.7^(3 - k))$p.value, 1e-3)
  # many rows at a small rate: sorted rows in 1..n, sizes Binomial(n, q),
  # every row (the first and last of each copy too) as likely
  n <- 1e5
  q <- 1e-4
  drawn <- poisson_sampler(n, q)(20000)
  rows <- split(drawn$rows, factor(rep(seq_along(drawn$counts), drawn$counts), levels = seq_len(20000)))
  expect_true(all(vapply(rows, function(r) !is.unsorted(r, strictly = TRUE) && all(r >= 1 & r <= n), NA)))
  expect_true(is.integer(drawn$rows))
  sizes <- drawn$counts
  expect_lt(abs(mean(sizes) - n * q), 4 * sqrt(n * q * (1 - q) / 20000))
  expect_lt(abs(stats::var(sizes) / (n * q * (1 - q)) - 1), 0.05)
  bins <- tabulate(ceiling(drawn$rows / (n / 20)), 20)
  expect_gt(stats::chisq.test(bins)$p.value, 1e-3)
  edges <- tabulate(drawn$rows[drawn$rows %in% c(1, n)], n)[c(1, n)]
  expect_lt(max(abs(edges - 20000 * q)), 5 * sqrt(20000 * q))
})

test_that("the general path sums exactly what clip_gradients() returns", {
  skip_if_compiled_only()
  set.seed(2)
  g <- matrix(rnorm(60 * 4, sd = 3), 60, 4)
  g[5, ] <- 0
  g[7, ] <- c(1e200, -1e200, 3e199, 0)
  for (C in c(0.5, 2, Inf)) {
    fit <- dp_sgd(function(theta, rows) g[rows, , drop = FALSE], numeric(4), n = 60, delta = 1e-5,
                  noise_multiplier = 0, max_norm = C, sample_rate = 1, steps = 1, optimizer = "sgd",
                  learning_rate = 1, average = FALSE, progress = FALSE)
    expect_identical(fit$theta, -(colSums(clip_gradients(g, C)) / 60), label = paste("C =", C))
  }
})

test_that("a given noise multiplier reports the epsilon it spends", {
  skip_if_compiled_only()
  fit <- dp_sgd(function(theta, rows) matrix(0, length(rows), 1), 0, n = 1000, delta = 1e-5,
                noise_multiplier = 1.1, sample_rate = 0.01, steps = 1000, progress = FALSE)
  expect_identical(fit$privacy$epsilon, privacy_epsilon(1.1, 1000, 1e-5, 0.01))
  expect_identical(names(fit), c("theta", "privacy"))
  # the accountant and the neighbour relation are passed on by name
  for (setting in list(c("rdp", "add_remove"), c("pld", "replace_one"))) {
    fit <- dp_sgd(function(theta, rows) matrix(0, length(rows), 1), 0, n = 1000, delta = 1e-5,
                  noise_multiplier = 1.1, sample_rate = 0.01, steps = 1000, accountant = setting[1],
                  neighbours = setting[2], progress = FALSE)
    expect_identical(fit$privacy$epsilon,
                     privacy_epsilon(1.1, 1000, 1e-5, 0.01, accountant = setting[1], neighbours = setting[2]))
    expect_identical(unlist(fit$privacy[c("accountant", "neighbours")]),
                     c(accountant = setting[1], neighbours = setting[2]))
  }
  # the default batches of 10% of 683 rows: 10 epochs are 100 steps, not 101
  fit <- dp_sgd(function(theta, rows) matrix(0, length(rows), 1), 0, n = 683, delta = 1e-5,
                noise_multiplier = 2, epochs = 10, progress = FALSE)
  expect_identical(fit$privacy[c("steps", "sample_rate")], list(steps = 100, sample_rate = 68.3 / 683))
})

test_that("the default epochs make 10 passes but at least 2000 steps, at a rate of min(0.1, 1 / sqrt(steps))", {
  skip_if_compiled_only()
  zero <- function(theta, rows) matrix(0, length(rows), 1)
  # 683 rows in batches of 68.3: 2000 steps; 1e5 rows in batches of 256: 10 epochs, 3907 steps
  cases <- case_table(c("n", "steps"), list("small", 683, 2000), list("large", 1e5, 3907))
  for (case in cases) {
    fit <- dp_sgd(zero, 0, n = case$n, delta = 1e-7, noise_multiplier = 0, progress = FALSE)
    expect_identical(fit$privacy$steps, case$steps, label = case$label)
  }
  # every row's gradient is 1 and the batch is full: t sgd steps of rate r move theta to -t r
  one <- function(theta, rows) matrix(1, length(rows), 1)
  cases <- case_table(c("steps", "theta"), list("capped at 0.1", 25, -2.5), list("1 / sqrt(400)", 400, -20))
  for (case in cases) {
    fit <- dp_sgd(one, 0, n = 10, delta = 1e-5, noise_multiplier = 0, sample_rate = 1, steps = case$steps,
                  optimizer = "sgd", average = FALSE, progress = FALSE)
    expect_equal(fit$theta, case$theta, tolerance = 1e-12, label = case$label)
  }
  # the rate follows the steps that the epochs make, in dp_sgd() and dp_glm() alike
  fit <- dp_sgd(one, 0, n = 10, delta = 1e-5, noise_multiplier = 0, sample_rate = 1, epochs = 400,
                optimizer = "sgd", average = FALSE, progress = FALSE)
  expect_equal(fit$theta, -20, tolerance = 1e-12)
  d <- data.frame(x = rep(0, 10), y = rep(10, 10))
  glm_fit <- dp_glm(y ~ 1, d, family = gaussian(), delta = 1e-5, noise_multiplier = 0, max_norm = Inf,
                    sample_rate = 1, epochs = 400, optimizer = "sgd", average = FALSE,
                    bounds = list(y = c(0, 10)), progress = FALSE)
  # theta_t = 10 (1 - (1 - r)^t) for the squared error, r = 1 / 20: the fit
  # runs on y / 10 = 1, and the step is linear in y
  expect_equal(unname(coef(glm_fit)), 10 * (1 - (1 - 1 / 20)^400), tolerance = 1e-12)
})

test_that("gradient rows that are not finite count as zero rows", {
  skip_if_compiled_only()
  x <- rbind(c(1, 2), c(NaN, 1), c(3, Inf), c(-1, 0.5))
  clean <- x
  clean[2:3, ] <- 0
  fit_with <- function(m) {
    dp_sgd(function(theta, rows) m[rows, , drop = FALSE], c(0, 0), n = 4, delta = 1e-5,
           noise_multiplier = 0, max_norm = 1, sample_rate = 1, steps = 1, optimizer = "sgd",
           average = FALSE, progress = FALSE)$theta
  }
  expect_identical(fit_with(x), fit_with(clean))
  expect_true(all(is.finite(fit_with(x))))
})


test_that("a bound whose sum over the rows or noise would overflow is refused up front", {
  skip_if_compiled_only()
  huge <- function(theta, rows) matrix(1e308, length(rows), 1)
  for (secure in c(FALSE, TRUE)) {
    expect_error(dp_sgd(huge, 0, n = 100, delta = 1e-5, noise_multiplier = 1, max_norm = 1e307,
                        sample_rate = 1, steps = 2, secure = secure, progress = FALSE),
                 "`max_norm` must be at most .* so that a sum of n = 100 clipped rows and its noise stay finite, not 1e\\+307")
  }
  # the largest bound allowed keeps theta finite
  fit <- dp_sgd(huge, 0, n = 100, delta = 1e-5, noise_multiplier = 1, max_norm = 1e300,
                sample_rate = 1, steps = 2, optimizer = "sgd", learning_rate = 1e-10, progress = FALSE)
  expect_true(is.finite(fit$theta))
})

test_that("a penalty's gradient is added after the noise, unclipped", {
  skip_if_compiled_only()
  # zero data gradients: sgd with a ridge penalty shrinks theta by (1 - rate * lambda) a step
  zero <- function(theta, rows) matrix(0, length(rows), 2)
  fit <- dp_sgd(zero, c(3, -2), n = 50, delta = 1e-5, noise_multiplier = 0, max_norm = 0.01,
                sample_rate = 1, steps = 20, optimizer = "sgd", learning_rate = 0.1, average = FALSE,
                penalty = function(theta) 4 * theta, progress = FALSE)
  expect_equal(fit$theta, c(3, -2) * 0.6^20, tolerance = 1e-12)
  # with noise: the same draws, so the difference is the penalty's path alone
  one <- function(penalty) {
    set.seed(2)
    dp_sgd(function(theta, rows) matrix(0, length(rows), 1), 0, n = 50, delta = 1e-5, noise_multiplier = 1, max_norm = 1, sample_rate = 1,
           steps = 1, optimizer = "sgd", learning_rate = 1, average = FALSE, penalty = penalty,
           progress = FALSE)$theta
  }
  expect_equal(one(function(theta) 0.25) - one(NULL), -0.25, tolerance = 1e-12)
  expect_error(one(function(theta) c(1, 2)), "`penalty` must return 1 finite numbers, one per element of `theta`",
               fixed = TRUE)
  expect_error(one(3), "`penalty` must be NULL or a function(theta), not 3", fixed = TRUE)
})

test_that("each secure step is a secure sample and a gaussian_mechanism() release at sensitivity max_norm", {
  skip_if_compiled_only()
  set.seed(21)
  n <- 300
  g <- matrix(rnorm(n * 3, sd = 2), n, 3)
  gradient <- function(theta, rows) g[rows, , drop = FALSE]
  start <- c(0.1, 0, -0.1)
  steps <- 25
  # rates above and below 1/16 take secure_sample_rows()'s two ways
  cases <- case_table(c("rate", "z", "C"), list("rate 0.3", 0.3, 1.1, 0.5), list("rate 0.01", 0.01, 0.7, 2))
  for (case in cases) {
    before <- .Random.seed
    fit <- with_byte_source(fixed_bytes(3), {
      dp_sgd(gradient, start, n, delta = 1e-5, noise_multiplier = case$z, max_norm = case$C,
             sample_rate = case$rate, steps = steps, optimizer = "sgd", learning_rate = 1, average = FALSE,
             secure = TRUE, trace = TRUE, progress = FALSE)
    })
    expect_identical(.Random.seed, before, label = case$label)
    # long-hand, on the same bytes read in the same order
    path <- with_byte_source(fixed_bytes(3), {
      theta <- start
      path <- matrix(start, 1)
      for (t in seq_len(steps)) {
        rows <- secure_sample_rows(n, case$rate)
        total <- if (length(rows)) colSums(clip_gradients(g[rows, , drop = FALSE], case$C)) else numeric(3)
        theta <- theta - gaussian_mechanism(total, sensitivity = case$C, noise_multiplier = case$z) / (case$rate * n)
        path <- rbind(path, theta)
      }
      path
    })
    expect_identical(unname(fit$trace), unname(path), label = case$label)
  }
})

test_that("on blank rows each step's noise has the spread its epsilon is accounted for, seeded and secure", {
  skip_if_compiled_only()
  # every gradient is zero, so an sgd step of rate 1 moves theta by minus
  # its noise over q n: 1000 steps of 5 coordinates at the settings of a
  # typical fit, whose noise at half the spread would spend 9.8, not 1.5
  zero <- function(theta, rows) matrix(0, length(rows), 5)
  for (secure in c(FALSE, TRUE)) {
    set.seed(6)
    fit <- with_byte_source(fixed_bytes(4), {
      dp_sgd(zero, numeric(5), n = 1000, delta = 1e-5, noise_multiplier = 1.1, max_norm = 0.5, sample_rate = 0.01,
             steps = 1000, optimizer = "sgd", learning_rate = 1, average = FALSE, secure = secure, trace = TRUE,
             progress = FALSE)
    })
    p <- fit$privacy
    noise <- -diff(fit$trace) * (p$sample_rate * 1000)
    # 5000 draws: their root mean square is within 5% (7 standard errors) of the truth
    expect_equal(sqrt(mean(noise^2)), p$noise_multiplier * p$max_norm, tolerance = 0.05, label = paste("secure", secure))
    expect_identical(c(p$noise_multiplier, p$max_norm), c(1.1, 0.5))
    expect_identical(p$epsilon, privacy_epsilon(1.1, 1000, 1e-5, 0.01))
    expect_identical(p$secure, secure)
  }
})

test_that("a secure fit takes each row at the sample rate, from the system's source", {
  skip_if_compiled_only()
  # rates above and below 1/16 take secure_sample_rows()'s two ways; the
  # source is unseeded, so each count's bound is 5.5 of its standard
  # deviations, missed with probability 4e-8
  n <- 3000
  steps <- 200
  cases <- case_table("rate", list("rate 0.2", 0.2), list("rate 0.01", 0.01))
  for (case in cases) {
    seen <- list()
    gradient <- function(theta, rows) {
      seen[[length(seen) + 1]] <<- rows
      matrix(0, length(rows), 1)
    }
    set.seed(9)
    before <- .Random.seed
    dp_sgd(gradient, 0, n, delta = 1e-5, noise_multiplier = 1, sample_rate = case$rate, steps = steps,
           secure = TRUE, progress = FALSE)
    expect_identical(.Random.seed, before, label = case$label)
    rows <- unlist(seen)
    draws <- n * steps
    expect_lt(abs(length(rows) - draws * case$rate), 5.5 * sqrt(draws * case$rate * (1 - case$rate)),
              label = case$label)
    # the first and the last thousand rows alike: a difference of two counts
    halves <- c(sum(rows <= 1000), sum(rows > n - 1000))
    expect_lt(abs(diff(halves)), 5.5 * sqrt(2 * 1000 * steps * case$rate * (1 - case$rate)), label = case$label)
    expect_true(all(vapply(seen, function(r) !is.unsorted(r, strictly = TRUE) && all(r >= 1 & r <= n), NA)),
                label = case$label)
  }
})

test_that("the average is the mean of the iterates of the last ceiling(steps / 2) steps", {
  skip_if_compiled_only()
  # one row of gradient 1, a full batch, sgd at rate 1: theta_t = -t, and
  # the mean over the last k = ceiling(steps / 2) steps is -(steps - (k - 1) / 2)
  one <- function(theta, rows) matrix(1, length(rows), 1)
  for (steps in c(1, 2, 7, 8)) {
    fit <- dp_sgd(one, 0, n = 1, delta = 1e-5, noise_multiplier = 0, sample_rate = 1, steps = steps,
                  optimizer = "sgd", learning_rate = 1, trace = TRUE, progress = FALSE)
    k <- ceiling(steps / 2)
    expect_equal(fit$theta, -(steps - (k - 1) / 2), tolerance = 1e-14, label = paste(steps, "steps"))
  }
  # with noise and sampling: the mean of the iterates that `trace` returns
  set.seed(3)
  x <- matrix(runif(200 * 2), 200, 2)
  gradient <- function(theta, rows) sweep(-x[rows, , drop = FALSE], 2, theta, "+")
  for (steps in c(39, 40)) {
    fit <- dp_sgd(gradient, c(a = 0, b = 0), n = 200, delta = 1e-5, noise_multiplier = 1, sample_rate = 0.2,
                  steps = steps, trace = TRUE, progress = FALSE)
    last <- fit$trace[seq(steps + 1 - ceiling(steps / 2) + 1, steps + 1), , drop = FALSE]
    expect_identical(nrow(last), as.integer(ceiling(steps / 2)))
    expect_equal(fit$theta, colMeans(last), tolerance = 1e-12, label = paste(steps, "steps"))
  }
})

test_that("at tiny rates the gaps between sampled rows are not confined to those of 32-bit uniforms", {
  skip_if_compiled_only()
  # A gap g comes from the uniforms u in ((1 - q)^g, (1 - q)^(g - 1)], of
  # width about q u: at q = 1e-11 about one in 50 holds a multiple of
  # 2^-32, the only values one draw of runif() takes (32 bits from the
  # default generator).  Gaps of uniforms made of two draws fall there as
  # rarely; those of one draw, always.
  set.seed(13)
  n <- 1e9
  q <- 1e-11
  k <- 1e5
  drawn <- poisson_sampler(n, q)(k)
  at <- drawn$rows + rep((seq_len(k) - 1) * n, drawn$counts)
  gaps <- diff(c(0, at))
  # about 1000 gaps of mean 1 / q
  expect_gt(length(gaps), 850)
  expect_lt(length(gaps), 1150)
  expect_equal(mean(gaps) * q, 1, tolerance = 0.15)
  L <- log1p(-q)
  on_lattice <- floor(exp((gaps - 1) * L) * 2^32) > floor(exp(gaps * L) * 2^32)
  expect_lt(mean(on_lattice), 0.1)
})
