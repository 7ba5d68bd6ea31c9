# The SGD estimator of dp_glm(): the centred basis it trains in, the
# clipped sums of a GLM's gradients that sgd_fit() takes, its defaults, and
# the fit (with inference, R/glm-inference.R's correction after it).

# The basis the fit runs in: every column but the intercept centred at 0.5,
# the middle of the public range [0, 1] of the features.  A public choice:
# the optimum is the same, but Adam, whose steps follow the coordinates,
# no longer has to move the intercept against every slope, and a centred
# row has a smaller norm, so fewer rows are clipped.  `columns` centres the
# model matrix (x %*% columns); `to_theta` takes a coefficient vector of
# `classes` blocks from that basis to the model matrix's own, `from_theta`
# back.  Without an intercept, or with `centre = FALSE`, no change.
centred_basis <- function(columns, classes = 1L, centre = TRUE) {
  p <- length(columns)
  shift <- matrix(0, p, p)
  at <- match("(Intercept)", columns)
  if (!is.na(at) && centre) shift[at, -at] <- -0.5
  # shift %*% shift is zero, so the inverse of I + shift is I - shift
  block <- function(a) kronecker(diag(classes), a)
  list(columns = diag(p) + shift, to_theta = block(diag(p) + shift), from_theta = block(diag(p) - shift),
       centred = if (!is.na(at) && centre) at)
}

# x %*% basis$columns without the matrix product: every column but the
# intercept less half the intercept's column (which is 0 in a blank row).
# The same bits, a fraction of the time.
centre_columns <- function(x, basis) {
  at <- basis$centred
  if (is.null(at)) return(x)
  x[, -at] <- x[, -at] - 0.5 * x[, at]
  x
}

# A fit from the centred basis: its coefficients and iterates.
from_basis <- function(fit, to_theta) {
  fit$theta[] <- to_theta %*% fit$theta
  if (!is.null(fit$trace)) fit$trace[] <- fit$trace %*% t(to_theta)
  fit
}

# A penalty on the coefficients, as a penalty in the centred basis: its
# gradient there by the chain rule.
penalty_in_basis <- function(penalty, to_theta) {
  force(penalty)
  function(theta) drop(crossprod(to_theta, penalty_gradient(penalty, drop(to_theta %*% theta), length(theta))))
}

# The clipped sums of a GLM's gradients, for sgd_fit().  Row i's gradient is
# the outer product x_i r_i^T of its features and its K residuals
# r_i = (mu_i - y_i) w_i (K = 1 for the three families), of Frobenius norm
# ||x_i|| ||r_i||.  Clipped to the bound B it is x_i (mu_i - y_i)^T times
# min(w_i, c_i / ||mu_i - y_i||), c_i = B / ||x_i||, so a batch's clipped
# sum is the one product X_b^T (E_b * that), E_b the batch's mu - y: no
# per-example matrix, and the norms of the rows are taken once.  `y` holds
# the responses (a vector, or n x K), `mean(eta)` gives the means of the
# linear predictors eta = X_b Theta (b x K).  A row whose residual or
# features' norm is not finite, or below 2^-484 (see row_norms()), counts
# as zero, as in dp_sgd(); blank rows (zero features, zero weight) give
# exactly zero.
#
# Each row's c_i, weight, responses and features are kept together, as a
# column of one matrix, so that a batch is gathered in one pass with one
# run of memory per row; the zeros padding Theta make the other entries add
# exact zeros to eta.  The c_i are taken first, on their own: that pass
# asks for many rows' memory at once, where gathering whole columns waits
# for one row after another, and the batch's gather then finds its rows
# in the cache (bench/training.md).
# The L2 norm of each row of a matrix, each row's sum of squares running
# left to right over its columns.  Below 2^-484 the squares have
# underflowed or lost bits, so a row clipped by that norm could pass the
# bound: such a norm is taken as Inf, and its row counts as zero, as one
# whose norm overflows does.  Only a row of norm below 2^-484 (about
# 2e-146, possible only without an intercept), or a residual that small,
# is so counted; what it would have added is below 2e-146 times the other
# factor.
row_norms <- function(m) {
  s <- sqrt(.rowSums(m * m, nrow(m), ncol(m)))
  s[s < 2^-484] <- Inf
  s
}

# An offset (scalar families) is kept beside the response, with a
# coefficient of 1 in the padding, so that it enters eta in the same product.
glm_sums <- function(x, y, w, mean, offset = NULL) {
  p <- ncol(x)
  y <- as.matrix(y)
  K <- ncol(y)
  norm_x <- row_norms(x)
  o <- if (is.null(offset)) 0L else 1L
  h <- p + K + 2L + o
  at_y <- 2L + seq_len(K)
  at_x <- K + 2L + o + seq_len(p)
  coefficients <- as.vector(outer(at_x, (seq_len(K) - 1L) * h, "+"))
  zeros <- c(numeric(K + 2L), rep(1, o))
  padding <- matrix(0, K + 2L + o, K)
  function(max_norm) {
    # The computed norms, factors and products can each be off by a unit in
    # the last place, (p + K) / 2 + 6 of them at most in all, so a row
    # clipped to the bound itself could exceed it by that much: it is
    # clipped to a bound lower by more than that, which changes no fit
    # measurably.  Capped, c_i stays finite without a bound; a row counted
    # as zero (its norm Inf) has c_i = 0.  The weights are at most 1.
    bound <- max_norm * (1 - (p + K + 8) * .Machine$double.eps)
    c_x <- pmin(bound / norm_x, .Machine$double.xmax)
    # filled 2^16 rows at a time, so that no second whole copy of the data is held
    n <- nrow(x)
    columns <- matrix(0, h, n)
    for (from in seq(1, n, by = 2^16)) {
      i <- from:min(n, from + 2^16 - 1)
      columns[1L, i] <- c_x[i]
      columns[2L, i] <- w[i]
      columns[at_y, i] <- t(y[i, , drop = FALSE])
      if (o) columns[K + 3L, i] <- offset[i]
      columns[at_x, i] <- t(x[i, , drop = FALSE])
    }
    function(theta, rows) {
      if (!length(rows)) return(numeric(length(theta)))
      c_b <- columns[1L, rows]
      b <- columns[, rows, drop = FALSE]
      if (K == 1L) {
        e <- mean(crossprod(b, c(zeros, theta))) - b[at_y, ]
        r <- e * pmin.int(b[2L, ], c_b / abs(e))
      } else {
        e <- mean(crossprod(b, rbind(padding, matrix(theta, p)))) - t(b[at_y, , drop = FALSE])
        r <- e * pmin.int(b[2L, ], c_b / row_norms(e))
      }
      if (anyNA(r)) r[is.na(.rowSums(r, nrow(r), K)), ] <- 0
      (b %*% r)[coefficients]
    }
  }
}

# Clipping at a multiple of the square root of the number of
# coefficients, smaller for the linear model, whose residuals on a [0, 1]
# response are small, larger for counts: chosen by bench/fit.R.  In the
# centred basis the logistic and multinomial models clip at the typical
# norm of a row, sqrt(1 + (p - 1) / 12) for features spread over [0, 1]
# (1/12 the variance of a uniform), so that only rows both badly fitted
# and longer than most are clipped.  Uncentred fits (no intercept, or with
# inference, whose coverage was measured there) keep 0.5 sqrt(p).
default_bound <- function(p, family, centred = TRUE) {
  if (centred && family %in% c("binomial", "multinomial")) return(sqrt(1 + (p - 1) / 12))
  switch(family, gaussian = 0.1, poisson = 1, 0.5) * sqrt(p)
}

# The step size when `learning_rate` is not given: dp_sgd()'s, but 4 times
# it (still at most 0.1) for the multinomial model, which at dp_sgd()'s
# stopped far short of nnet::multinom()'s fit even without noise.  Chosen
# by bench/fit.R.
default_rate_rule <- function(family) {
  if (family == "multinomial") function(steps) default_learning_rate(steps, 4) else default_learning_rate
}

# dp_glm()'s DP-SGD path, from dp_glm_fit() (its arguments are that
# function's; `theta` the named start): the training, with inference the
# release and correction after it, and the "dp_glm" object.
sgd_glm <- function(x, response, w, offset, family, classes, n, epsilon, delta, max_norm, share, theta, args,
                    public) {
  terms <- public$terms
  bounds <- public$bounds
  # a fit with inference trains in the model matrix's own basis, for which
  # its correction of the clipping bias was made and measured
  basis <- centred_basis(colnames(x), coefficient_blocks(classes), centre = share == 0)
  sums <- glm_sums(centre_columns(x, basis), glm_targets(response, classes), w, glm_mean(family, classes),
                   if (!is.null(attr(terms, "offset"))) offset)
  if (is.null(max_norm)) max_norm <- default_bound(ncol(x), family$family, centred = !is.null(basis$centred))
  args <- c(without_ledger(args), list(rate_rule = default_rate_rule(family$family)))
  if (!is.null(args$penalty)) args$penalty <- penalty_in_basis(args$penalty, basis$to_theta)
  centred <- theta
  centred[] <- basis$from_theta %*% theta
  fit <- if (share == 0) {
    fit <- do.call(sgd_fit, c(list(sums, centred, n, epsilon = epsilon, delta = delta, max_norm = max_norm), args))
    from_basis(fit, basis$to_theta)
  } else {
    inferred_sgd(sums, centred, n, epsilon, delta, max_norm, share, args, family, x, response, w, classes,
                 basis)
  }
  inference <- if (share > 0) inference_record(fit$inference, colnames(x), classes, terms, bounds)
  if (share > 0) warn_diagnostic(inference$diagnostic)
  fit$theta <- coefficient_matrix(fit$theta, colnames(x), classes)
  new_dp_glm(fit, family, n, public, classes, attr(x, "contrasts"), inference)
}
