# The multinomial family: its gradients long-hand, its fit against
# nnet::multinom(), its predictions and its refusals.

# Three classes from a softmax in two features on [0, 1]; class "c" is
# declared but, in `rare`, held by no row.
classes <- function(n = 300, seed = 5) {
  set.seed(seed)
  d <- data.frame(a = runif(n), b = runif(n))
  eta <- cbind(0, -0.5 + 2 * d$a, 1 - 2 * d$b)
  p <- exp(eta) / rowSums(exp(eta))
  d$k <- factor(apply(p, 1, function(pr) sample(c("x", "y", "z"), 1, prob = pr)), levels = c("x", "y", "z"))
  d
}

test_that("one multinomial step is the long-hand mean of the clipped (p_k - [y = k]) x", {
  skip_if_compiled_only()
  d <- classes(80)
  d$a[5] <- NA  # a blank row
  x <- cbind(1, d$a, d$b)
  start <- rbind(y = c(0.2, -0.4, 0.1), z = c(-0.3, 0.5, 0.6))
  for (C in c(Inf, 0.3)) {
    total <- numeric(6)
    for (i in seq_len(nrow(d))) {
      if (anyNA(x[i, ])) next
      e <- exp(c(0, start %*% x[i, ]))
      p <- e / sum(e)
      # the fit's basis: every column but the intercept centred at 0.5
      xc <- x[i, ] - c(0, 0.5, 0.5)
      g <- c((p[2] - (d$k[i] == "y")) * xc, (p[3] - (d$k[i] == "z")) * xc)
      norm <- sqrt(sum(g^2))
      total <- total + if (norm > C) g * (C / norm) else g
    }
    fit <- dp_glm(k ~ a + b, d, family = "multinomial", delta = 1e-5, noise_multiplier = 0,
                  max_norm = C, start = start, sample_rate = 1, steps = 1, optimizer = "sgd",
                  learning_rate = 1, average = FALSE, bounds = unit_bounds(d, c("a", "b")), progress = FALSE)
    step <- matrix(total / nrow(d), 2, 3, byrow = TRUE)
    # back to the model matrix's basis
    step[, 1] <- step[, 1] - 0.5 * (step[, 2] + step[, 3])
    expected <- start - step
    expect_equal(unname(coef(fit)), unname(expected), tolerance = 1e-12, label = paste("C =", C))
    expect_identical(dimnames(coef(fit)), list(c("y", "z"), c("(Intercept)", "a", "b")))
  }
})

test_that("without noise the multinomial fit approaches nnet::multinom()'s; predict() is its softmax", {
  skip_if_compiled_only()
  skip_if_not_installed("nnet")
  d <- classes(400)
  fit <- dp_glm(k ~ a + b, d, family = "multinomial", delta = 1e-5, noise_multiplier = 0,
                max_norm = Inf, sample_rate = 1, steps = 3000, learning_rate = 0.05,
                bounds = unit_bounds(d, c("a", "b")), progress = FALSE)
  invisible(utils::capture.output(reference <- nnet::multinom(k ~ a + b, d, maxit = 1000, reltol = 1e-14)))
  expect_equal(coef(fit), coef(reference), tolerance = 1e-3)
  new <- data.frame(a = c(0.1, 0.9, NA), b = c(0.8, 0.2, 0.5))
  b <- coef(fit)
  eta <- cbind(0, cbind(1, new$a, new$b) %*% t(b))
  probs <- exp(eta) / rowSums(exp(eta))
  expect_equal(unname(predict(fit, new, type = "probs")), unname(probs), tolerance = 1e-14)
  expect_identical(predict(fit, new, type = "probs"), predict(fit, new, type = "response"))
  expect_identical(colnames(predict(fit, new, type = "probs")), c("x", "y", "z"))
  expect_equal(unname(predict(fit, new, type = "link")), unname(eta[, -1]), tolerance = 1e-14)
  chosen <- predict(fit, new)
  expect_identical(levels(chosen), c("x", "y", "z"))
  expect_identical(as.character(chosen)[1:2], c("x", "y", "z")[max.col(probs[1:2, ])])
  expect_true(is.na(chosen[3]))
  # no overflow in the softmax at huge predictors
  expect_equal(unname(Quorvantis:::softmax(matrix(c(800, -800), 1))), matrix(c(0, 1, 0), 1))
  expect_error(predict(fit, new, type = "prob"), "`type` must be one of \"class\", \"probs\", \"response\", \"link\"",
               fixed = TRUE)
})

test_that("a multinomial fit keeps every declared class; the response must have three or more", {
  skip_if_compiled_only()
  d <- classes(200)
  d$k <- factor(ifelse(d$k == "z", "y", as.character(d$k)), levels = c("x", "y", "z"))
  unit <- unit_bounds(d, "a")
  fit <- dp_glm(k ~ a, d, family = "multinomial", epsilon = 1, delta = 1e-5, bounds = unit, progress = FALSE)
  expect_identical(dim(coef(fit)), c(2L, 2L))
  expect_identical(levels(predict(fit, d[1:2, ])), c("x", "y", "z"))
  expect_identical(rownames(summary(fit)$coefficients), c("y:(Intercept)", "y:a", "z:(Intercept)", "z:a"))
  d$two <- factor(d$k == "x")
  expect_error(dp_glm(two ~ a, d, family = "multinomial", epsilon = 1, delta = 1e-5, bounds = unit),
               "the response `two` must be a factor with three or more declared levels for family \"multinomial\"",
               fixed = TRUE)
})

test_that("multinomial(), the function and the name fit the same model; the family's linkinv is the softmax", {
  skip_if_compiled_only()
  d <- classes(150)
  fits <- lapply(list(multinomial(), multinomial, "multinomial", multinomial(link = "logit")), function(family) {
    set.seed(8)
    do.call(dp_glm, list(k ~ a + b, d, family = family, epsilon = 1, delta = 1e-5,
                         bounds = unit_bounds(d, c("a", "b")), progress = FALSE))
  })
  for (fit in fits[-1]) {
    expect_identical(coef(fit), coef(fits[[1]]))
    expect_identical(fit$privacy, fits[[1]]$privacy)
    expect_identical(fit$family$family, "multinomial")
  }
  # the family object kept in the call as the call that makes it
  expect_identical(fits[[1]]$call$family, quote(multinomial()))
  f <- multinomial()
  expect_s3_class(f, "family")
  expect_identical(c(f$family, f$link), c("multinomial", "logit"))
  eta <- rbind(c(1, -2), c(0, 3))
  expect_equal(f$linkinv(eta), cbind(1, exp(eta)) / rowSums(cbind(1, exp(eta))), tolerance = 1e-15)
  expect_identical(utils::capture.output(print(f))[2:3], c("Family: multinomial ", "Link function: logit "))
  expect_error(multinomial("probit"), "`link` must be \"logit\", the multinomial logit, not \"probit\"", fixed = TRUE)
})
