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
    fit <- dp_sgd(zero, 0, n = case$n, delta = 1e-5, noise_multiplier = 0, progress = FALSE)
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
                    sample_rate = 1, epochs = 400, optimizer = "sgd", average = FALSE, progress = FALSE)
  # theta_t = 10 (1 - (1 - r)^t) for the squared error, r = 1 / 20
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
