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
