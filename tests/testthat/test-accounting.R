test_that("the Laplace scale is sqrt(d) C T / epsilon", {
  expect_identical(laplace_sum_scale(1, 4, 1), 2)
  expect_identical(laplace_sum_scale(max_norm = 0.5, d = 9, epsilon = 3, steps = 10), 5)
  expect_equal(laplace_sum_scale(2, 10, 0.5, 25), sqrt(10) * 2 * 25 / 0.5)
  # the L1 norm of any clipped row is within the sensitivity the scale assumes
  set.seed(2)
  g <- clip_gradients(matrix(rnorm(200 * 7, sd = 3), 200), 1.5)
  expect_lte(max(rowSums(abs(g))), sqrt(7) * 1.5 * (1 + 1e-12))
})

test_that("bad budgets and sizes are refused", {
  bad <- list(
    list(0, 3, 1, 1, "`max_norm` must be a single finite number > 0, not 0"),
    list(1, 2.5, 1, 1, "`d` must be a single whole number >= 1, not 2.5"),
    list(1, 3, 0, 1, "`epsilon` must be a single finite number > 0, not 0"),
    list(1, 3, Inf, 1, "`epsilon` must be a single finite number > 0, not Inf"),
    list(1, 3, 1, 0, "`steps` must be a single whole number >= 1, not 0"),
    list(1, 3, NA, 1, "not NA")
  )
  for (b in bad) {
    expect_error(laplace_sum_scale(b[[1]], b[[2]], b[[3]], b[[4]]), b[[5]], fixed = TRUE)
  }
})
