# Behaviour of the compiled sampler itself.

test_that("draws are the inverse transform of R's own uniforms, for every scale", {
  scales <- c(1, 2.5, 0, -0, -3, NaN, NA, Inf, -Inf, 1e308)
  for (b in scales) {
    set.seed(11)
    x <- laplace_routine(20000L, b)
    after <- runif(3)
    set.seed(11)
    u <- runif(20000, -0.5, 0.5)
    expect_bits(x, laplace_reference(u, b))
    # the stream goes on from where the draws left it
    expect_identical(after, runif(3))
  }
})

test_that("n = 0 gives an empty vector and draws nothing", {
  set.seed(5)
  expect_identical(laplace_routine(0L, 1), numeric(0))
  next_draw <- runif(1)
  set.seed(5)
  expect_identical(next_draw, runif(1))
})

test_that("the count is converted like an R integer", {
  set.seed(2)
  a <- laplace_routine(3.9, 1)
  set.seed(2)
  expect_identical(a, laplace_routine(3L, 1))
  set.seed(2)
  expect_identical(laplace_routine(TRUE, 1), a[1])
})

test_that("a negative or NA count is refused before any draw", {
  cases <- list(
    list(-1L, "invalid 'n': -1; expected a non-negative count"),
    list(NA_integer_, "invalid 'n': NA; expected a non-negative count"),
    list(NA, "invalid 'n': NA; expected a non-negative count"),
    list(-2147483647, "invalid 'n': -2147483647; expected a non-negative count")
  )
  for (case in cases) {
    set.seed(9)
    seed <- .Random.seed
    err <- tryCatch(laplace_routine(case[[1]], 1), error = identity)
    expect_identical(class(err), c("std::invalid_argument", "C++Error", "error", "condition"))
    expect_identical(conditionMessage(err), case[[2]])
    expect_identical(.Random.seed, seed)
  }
})
