# laplace_mechanism() and gaussian_mechanism(): discrete noise on a grid,
# from secure bytes.  The samplers and the byte source are tested in
# test-samplers.R.

test_that("neighbouring inputs are told apart by no more than epsilon", {
  skip_if_compiled_only()
  n <- 2e5
  a <- laplace_mechanism(numeric(n), sensitivity = 1, epsilon = 1, granularity = 1)
  b <- laplace_mechanism(rep(1, n), sensitivity = 1, epsilon = 1, granularity = 1)
  k <- -3:4
  fa <- tabulate(match(a, k), length(k)) / n
  fb <- tabulate(match(b, k), length(k)) / n
  se <- sqrt(1 / (fa * n) + 1 / (fb * n))
  expect_true(all(abs(log(fa / fb)) <= 1 + 4 * se))
  # the law used: lambda = g epsilon / (sensitivity + g) = 1 / 2
  expect_equal(mean(abs(a)), 2 * exp(-0.5) / (1 - exp(-1)), tolerance = 0.02)
})

test_that("every output is on the grid, the default grid included", {
  skip_if_compiled_only()
  x <- c(-1e6 + 1 / 3, -pi, 0, 1e-20, exp(1), 123456.789)
  cases <- case_table(c("sensitivity", "epsilon", "granularity", "step"),
    list("granularity 1/8", 1, 1, 2^-3, 2^-3),
    list("default, scale 1", 1, 1, NULL, 2^-40),
    list("default, scale 3/0.7", 3, 0.7, NULL, 2^ceiling(log2(3 / 0.7) - 40)),
    list("default, tiny scale", 1e-9, 10, NULL, 2^ceiling(log2(1e-10) - 40)),
    list("default, subnormal sensitivity", 5e-324, 0.5, NULL, 2^-1074)
  )
  for (case in cases) {
    out <- laplace_mechanism(x, case$sensitivity, case$epsilon, case$granularity)
    steps <- out / case$step
    expect_true(all(steps == round(steps)), label = case$label)
  }
  # names and dim are kept; the noise is about sensitivity / epsilon
  m <- matrix(1:4, 2, dimnames = list(c("a", "b"), NULL))
  expect_identical(attributes(laplace_mechanism(m, 1, 1)), attributes(m))
  expect_equal(mean(abs(laplace_mechanism(numeric(1e4), 2, 1) )), 2, tolerance = 0.05)
})

test_that("R's generator is neither used nor disturbed", {
  skip_if_compiled_only()
  set.seed(3)
  seed <- .Random.seed
  a <- laplace_mechanism(numeric(20), 1, 1)
  expect_identical(.Random.seed, seed)
  set.seed(3)
  expect_false(identical(a, laplace_mechanism(numeric(20), 1, 1)))
})


test_that("the budget's noise is the least the zCDP bound certifies", {
  skip_if_compiled_only()
  cases <- case_table(c("epsilon", "delta"),
    list("(1, 1e-5)", 1, 1e-5),
    list("(0.1, 1e-6)", 0.1, 1e-6),
    list("(8, 1e-3)", 8, 1e-3),
    list("(2^-40, 0.5)", 2^-40, 0.5)
  )
  for (case in cases) {
    z <- Quorvantis:::cdp_multiplier(case$epsilon, case$delta)
    rho <- 1 / (2 * z^2)
    # delta of rho-zCDP at epsilon, minimised long-hand over a fine grid of
    # orders: at most delta, and delta for a noise 0.1% smaller exceeds it
    log_delta <- function(rho) {
      f <- function(alpha) (alpha - 1) * (alpha * rho - case$epsilon) + (alpha - 1) * log1p(-1 / alpha) - log(alpha)
      u <- seq(-6, 16, length.out = 2e5)
      best <- u[which.min(f(1 + 10^u))]
      min(f(1 + 10^seq(best - 1e-3, best + 1e-3, length.out = 1e5)))
    }
    expect_lte(log_delta(rho), log(case$delta), label = case$label)
    expect_gt(log_delta(rho * 1.002), log(case$delta), label = case$label)
    # never more noise than the classic conversion asks for
    l <- log(1 / case$delta)
    expect_lte(z, 1 / sqrt(2 * (sqrt(case$epsilon + l) - sqrt(l))^2), label = case$label)
  }
  # Renyi accounting, at its own orders, agrees within 1% (PLD, the default, is tighter)
  z <- Quorvantis:::cdp_multiplier(1, 1e-5)
  expect_equal(privacy_epsilon(z, 1, 1e-5, accountant = "rdp"), 1, tolerance = 0.01)
})

test_that("every Gaussian output is on the grid, with the noise asked for", {
  skip_if_compiled_only()
  set.seed(5)
  seeded_bytes <- function(n) as.raw(sample.int(256L, n, replace = TRUE) - 1L)
  x <- c(-1e6 + 1 / 3, -pi, 0, 1e-20, exp(1), 123456.789)
  cases <- case_table(c("args", "step"),
    list("granularity 1/8", list(noise_multiplier = 2, granularity = 2^-3), 2^-3),
    list("granularity 1L", list(noise_multiplier = 2, granularity = 1L), 1),
    list("default, multiplier 1", list(noise_multiplier = 1), 2^-22),
    list("default, budget", list(epsilon = 1, delta = 1e-5), 2^ceiling(log2(Quorvantis:::cdp_multiplier(1, 1e-5) / 2^22)))
  )
  for (case in cases) {
    out <- do.call(gaussian_mechanism, c(list(x, 1), case$args))
    expect_true(all(out / case$step == round(out / case$step)), label = case$label)
    expect_true(all(is.finite(out)), label = case$label)
  }
  # names and dim kept
  m <- matrix(1:4, 2, dimnames = list(c("a", "b"), NULL))
  expect_identical(attributes(gaussian_mechanism(m, 1, noise_multiplier = 1)), attributes(m))
  expect_identical(gaussian_mechanism(numeric(0), 1, noise_multiplier = 1), numeric(0))
  # sigma = z (sensitivity + g sqrt(d)): 2 (1 + 1/4 * 100) = 52 on 1e4 values
  out <- Quorvantis:::with_byte_source(seeded_bytes,
    gaussian_mechanism(numeric(1e4), sensitivity = 1, noise_multiplier = 2, granularity = 0.25))
  expect_equal(sd(out), 52, tolerance = 0.03)
})

test_that("the Gaussian mechanism leaves R's generator alone", {
  skip_if_compiled_only()
  set.seed(3)
  seed <- .Random.seed
  a <- gaussian_mechanism(numeric(20), 1, noise_multiplier = 1)
  expect_identical(.Random.seed, seed)
  set.seed(3)
  expect_false(identical(a, gaussian_mechanism(numeric(20), 1, noise_multiplier = 1)))
})

test_that("no output can overflow, whatever the grid or the values", {
  skip_if_compiled_only()
  cases <- case_table(c("call", "message"),
    list("Laplace, grid 2^1023", quote(laplace_mechanism(numeric(2000), 1, 1, granularity = 2^1023)),
         "`granularity` must be small enough that the noise"),
    list("Laplace, values near the largest double", quote(laplace_mechanism(rep(.Machine$double.xmax, 2000), 1e300, 1)),
         "`x[1]` must be at most"),
    list("Gaussian, values near the largest double", quote(gaussian_mechanism(c(1, -.Machine$double.xmax), 1e290, noise_multiplier = 1)),
         "`x[2]` must be at most")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE, label = case$label)
  }
  # the element is named, but not its value, which is what was to be released
  message <- tryCatch(gaussian_mechanism(c(1, -.Machine$double.xmax), 1e290, noise_multiplier = 1),
                      error = conditionMessage)
  expect_false(grepl(format(.Machine$double.xmax, digits = 17), message, fixed = TRUE))
  # noise is at most 64 scales: values below the limit stay finite
  expect_true(all(is.finite(laplace_mechanism(rep(2^1000, 50), 1e290, 1))))
  expect_true(all(is.finite(gaussian_mechanism(rep(-2^1000, 50), 1e280, noise_multiplier = 1))))
  expect_error(gaussian_mechanism(1, 1e300, noise_multiplier = 1), "`sensitivity` must be such that the noise", fixed = TRUE)
})

test_that("bad arguments are refused, naming the first bad element", {
  cases <- case_table(c("call", "message"),
    list("NA x", quote(laplace_mechanism(c(1, NA, 3), 1, 1)), "`x[2]` is NA; every element must be finite"),
    list("infinite x", quote(laplace_mechanism(c(1, 2, 3, 4, Inf), 1, 1)), "`x[5]` is Inf"),
    list("NaN x", quote(gaussian_mechanism(c(NaN, 1), 1, noise_multiplier = 1)), "`x[1]` is NaN"),
    list("-Inf in a matrix", quote(gaussian_mechanism(matrix(c(1, 2, -Inf, 4), 2), 1, noise_multiplier = 1)), "`x[3]` is -Inf"),
    list("integer NA", quote(gaussian_mechanism(c(1L, NA), 1, noise_multiplier = 1)), "`x[2]` is NA"),
    list("text x", quote(laplace_mechanism("1", 1, 1)), "`x` must be a numeric vector or matrix, not \"1\""),
    list("data frame", quote(gaussian_mechanism(data.frame(a = 1:2), 1, noise_multiplier = 1)),
         "`x` must be a numeric vector or matrix, not a data frame"),
    list("zero sensitivity", quote(laplace_mechanism(1, 0, 1)), "`sensitivity` must be a single finite number > 0, not 0"),
    list("Gaussian, zero sensitivity", quote(gaussian_mechanism(1, 0, noise_multiplier = 1)), "`sensitivity` must be a single finite number > 0, not 0"),
    list("negative sensitivity", quote(gaussian_mechanism(1, -1, 1, 1e-5)), "`sensitivity` must be a single finite number > 0, not -1"),
    list("infinite epsilon", quote(laplace_mechanism(1, 1, Inf)), "`epsilon` must be a single number in [2^-40, 2^40], not Inf"),
    list("epsilon too small", quote(laplace_mechanism(1, 1, 1e-13)), "`epsilon` must be"),
    list("epsilon 1e300", quote(laplace_mechanism(1, 1, 1e300)), "`epsilon` must be a single number in [2^-40, 2^40], not 1e+300"),
    list("noise beyond the doubles", quote(laplace_mechanism(1, 1e300, 1e-10)), "`sensitivity` must be small enough"),
    list("granularity not a power of two", quote(laplace_mechanism(1, 1, 1, 0.3)), "`granularity` must be a power of two"),
    list("integer granularity 3L", quote(laplace_mechanism(1, 1, 1, 3L)), "`granularity` must be a power of two"),
    list("negative granularity", quote(laplace_mechanism(1, 1, 1, -0.25)), "`granularity` must be"),
    list("granularity too fine", quote(laplace_mechanism(1, 1, 1, 2^-60)), "`granularity` must be"),
    list("both forms", quote(gaussian_mechanism(1, 1, 1, 1e-5, noise_multiplier = 1)), "give `epsilon` and `delta`, or `noise_multiplier`, not both"),
    list("neither form", quote(gaussian_mechanism(1, 1)), "give `epsilon` and `delta`, or `noise_multiplier`"),
    list("epsilon without delta", quote(gaussian_mechanism(1, 1, epsilon = 1)), "`delta` must be a single number in (0, 1), not NULL"),
    list("delta without epsilon", quote(gaussian_mechanism(1, 1, delta = 1e-5)), "`epsilon` must be a single number in [2^-40, 2^40], not NULL"),
    list("delta 0", quote(gaussian_mechanism(1, 1, 1, 0)), "`delta` must be a single number in (0, 1), not 0"),
    list("delta 1", quote(gaussian_mechanism(1, 1, 1, 1)), "`delta` must be a single number in (0, 1), not 1"),
    list("zero multiplier", quote(gaussian_mechanism(1, 1, noise_multiplier = 0)), "`noise_multiplier` must be a single finite number > 0, not 0"),
    list("Gaussian granularity 0.3", quote(gaussian_mechanism(1, 1, noise_multiplier = 1, granularity = 0.3)), "`granularity` must be a positive power of two, not 0.3"),
    list("Gaussian granularity 0", quote(gaussian_mechanism(1, 1, noise_multiplier = 1, granularity = 0)), "`granularity` must be a positive power of two, not 0"),
    list("Gaussian grid coarser than the noise", quote(gaussian_mechanism(1, 1, noise_multiplier = 0.5, granularity = 4)), "`granularity` must be a power of two with sigma / 2^23 <= granularity <= sigma"),
    list("Gaussian grid too fine", quote(gaussian_mechanism(1, 1, noise_multiplier = 1, granularity = 2^-30)), "`granularity` must be a power of two with sigma / 2^23"),
    list("too long for the multiplier", quote(gaussian_mechanism(numeric(4), 1, noise_multiplier = 2^22)), "`noise_multiplier` must be below 2^23 / sqrt(length(x))"),
    list("too long for the budget", quote(gaussian_mechanism(numeric(4), 1, 1e-12, 1e-10)), "`epsilon` must be large enough that its noise multiplier")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE, label = case$label)
  }
  # integers are numbers like any other
  expect_identical(laplace_mechanism(1:3, 1L, 1L, granularity = 4L) %% 4, c(0, 0, 0))
  expect_identical(gaussian_mechanism(1:3, 1L, noise_multiplier = 2L, granularity = 1L) %% 1, c(0, 0, 0))
})

test_that("near the sampler's limit the default grid adds no more than the help says, or is refused", {
  skip_if_compiled_only()
  # beyond z sqrt(d) = 2^22 the default grid could keep its promise only
  # with noise far above the one asked for: refused, naming the limit
  cases <- case_table(c("call", "message"),
    list("6e6, one value", quote(gaussian_mechanism(1, 1, noise_multiplier = 6e6)),
         "`noise_multiplier` must be below 2^22 / sqrt(length(x)) = 4194302 with the default grid (or give `granularity`), not 6e+06"),
    list("8e6, one value", quote(gaussian_mechanism(1, 1, noise_multiplier = 8e6)), "not 8e+06"),
    list("8.3e6, one value", quote(gaussian_mechanism(1, 1, noise_multiplier = 8.3e6)), "not 8300000"),
    list("4194300, four values", quote(gaussian_mechanism(numeric(4), 1, noise_multiplier = 4194300)),
         "`noise_multiplier` must be below 2^22 / sqrt(length(x)) = 2097151 with the default grid"),
    list("a budget whose multiplier is 6.0e6", quote(gaussian_mechanism(1, 1, epsilon = 1e-9, delta = 1e-7)),
         "`epsilon` must be large enough that its noise multiplier (6028795) times sqrt(length(x)) is below 2^22 with the default grid")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE, label = case$label)
  }
  # a grid given by the caller may still go up to 2^23: sigma = z (1 + g)
  expect_true(is.finite(gaussian_mechanism(0, 1, noise_multiplier = 6e6, granularity = 4)))

  # below the limit: the spread of many outputs against the one asked for,
  # z * sensitivity, and against the bound z sqrt(d) / 2^21 on the grid's
  # share; the tolerance is 4 standard errors of a sample sd, sigma /
  # sqrt(2 (n - 1)).  Bytes from a seeded generator, so the test never fails
  # by chance.
  set.seed(31)
  seeded_bytes <- function(n) as.raw(sample.int(256L, n, replace = TRUE) - 1L)
  cases <- case_table(c("z", "d", "calls", "sensitivity"),
    list("one value, z = 4e6", 4e6, 1, 3000, 1),
    list("four values, z = 2^21 - 2", 2^21 - 2, 4, 600, 0.5),
    list("1e4 values, z = 41943", 41943, 1e4, 1, 3)
  )
  for (case in cases) {
    out <- Quorvantis:::with_byte_source(seeded_bytes, unlist(lapply(seq_len(case$calls), function(i) {
      gaussian_mechanism(numeric(case$d), case$sensitivity, noise_multiplier = case$z)
    })))
    asked <- case$z * case$sensitivity
    bound <- 1 + case$z * sqrt(case$d) / 2^21
    # the grid of the help, long-hand: the smallest power of two >= asked / 2^22
    g <- 2^ceiling(log2(asked / 2^22))
    expected <- case$z * (case$sensitivity + g * sqrt(case$d))
    se <- 4 / sqrt(2 * (length(out) - 1))
    spread <- sqrt(mean(out^2))
    expect_lte(expected / asked, bound, label = case$label)
    expect_gte(spread / asked, 1 - se, label = case$label)
    expect_lte(spread / asked, bound * (1 + se), label = case$label)
    expect_equal(spread / expected, 1, tolerance = se, label = case$label)
  }
})

test_that("the Gaussian mechanism's zeros are +0, also where x rounds to -0", {
  skip_if_compiled_only()
  set.seed(2)
  seeded_bytes <- function(n) as.raw(sample.int(256L, n, replace = TRUE) - 1L)
  out <- Quorvantis:::with_byte_source(seeded_bytes,
    gaussian_mechanism(rep(-0.1, 200), 0.5, noise_multiplier = 1, granularity = 1))
  expect_true(any(out == 0))
  expect_false(any(negative_zero(out)))
})
