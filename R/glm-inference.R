# Standard errors for dp_glm()'s DP-SGD fits: private releases after the
# training, and what follows from them by post-processing alone; and the
# release machinery the Newton fit shares.  The user's page and the methods
# (vcov(), confint()) are in R/glm-confint.R.

# The share of the budget the releases take by default (bench/inference.R
# measures what it costs the estimate), and how the first release's unit
# sensitivity is split between its parts (the squares sum to 1).
inference_share <- 0.2
inference_weights <- list(gaussian = c(bread = sqrt(0.7), meat = sqrt(0.3)),
                          other = c(bread = sqrt(0.6), difference = sqrt(0.2), bias = sqrt(0.2)))
# The second release's noise multiplier against the first's (it holds the
# correction's second step alone, whose bound is small).
second_release <- c(1, 2)
# Runs of the optimiser in the simulation of its noise, and draws of the
# release's noise in that of the correction.
inference_replicates <- 200L
inference_draws <- 200L
# The clipping bounds of one row's parts, in units of row_size(), the
# squared norm of a large centred row of features on [0, 1]: the bread's
# Frobenius norm at `bread_bound[family] * row_size`, that of the bread less
# the meat at `difference_bound[family] * row_size`, the expected clipped
# gradient's norm at `bias_bound[family] * sqrt(row_size)`.
bread_bound <- c(binomial = 1 / 4, multinomial = 1 / 2, poisson = 1, gaussian = 1)
difference_bound <- c(binomial = 1 / 32, multinomial = 1 / 8, poisson = 1 / 2)
bias_bound <- c(binomial = 1 / 16, multinomial = 1 / 8, poisson = 1 / 8)
# Five-point Gauss-Hermite rule for a standard normal.
hermite_nodes <- c(-2.856970013872806, -1.355626179974266, 0, 1.355626179974266, 2.856970013872806)
hermite_weights <- c(0.011257411327721, 0.222075922005613, 0.533333333333333, 0.222075922005613,
                     0.011257411327721)

# 0, or the share of the budget for the releases.
check_inference <- function(inference) {
  expected <- "TRUE, FALSE or a number in (0, 1), the share of the budget for inference"
  if (is.logical(inference) && !is.object(inference) && length(inference) == 1L && !is.na(inference)) {
    return(if (inference) inference_share else 0)
  }
  check_number(inference, "inference", expected, function(v) v > 0 && v < 1)
  as.double(inference)
}

# The budget dp_sgd() gets: the training's share of `epsilon`, or the
# arguments as they are (dp_sgd() refuses a bad combination itself).
training_epsilon <- function(epsilon, noise_multiplier, share) {
  if (share == 0 || is.null(epsilon) || !is.null(noise_multiplier)) return(epsilon)
  check_number(epsilon, "epsilon", "a single finite number > 0", function(v) is.finite(v) && v > 0)
  (1 - share) * epsilon
}

# The releases' noise multipliers, `factors` times one noise: the smallest,
# found on a grid of log2 steps of 1/64, whose composition with the
# training steps (each release one full-batch step) stays at or below
# `target`.  Without a budget, `target` is the training's epsilon over its
# share.  Cached: it depends on public settings only.
release_noise <- function(privacy, target, factors) {
  z <- privacy$noise_multiplier
  if (z == 0) return(list(noise_multiplier = 0 * factors, epsilon = Inf))
  k <- length(factors)
  composed <- function(z2) {
    privacy_epsilon(c(z, z2 * factors), steps = c(privacy$steps, rep(1, k)), delta = privacy$delta,
                    sample_rate = c(privacy$sample_rate, rep(1, k)), accountant = privacy$accountant,
                    neighbours = privacy$neighbours)
  }
  key <- paste("release", sprintf("%a", c(z, privacy$steps, privacy$sample_rate, privacy$delta, target, factors)),
               privacy$accountant, privacy$neighbours, collapse = " ")
  if (!is.null(calibration_cache[[key]])) return(calibration_cache[[key]])
  # bracket: lo too little noise (or none), hi enough
  hi <- log2(z)
  e_hi <- composed(2^hi)
  lo <- -Inf
  while (e_hi > target && hi < 60) {
    lo <- hi
    hi <- hi + 2
    e_hi <- composed(2^hi)
  }
  if (e_hi > target) stop("no release noise keeps the composed epsilon within the budget", call. = FALSE)
  if (!is.finite(lo)) {
    repeat {
      e_lo <- composed(2^(hi - 2))
      if (e_lo > target || hi < -20) break
      hi <- hi - 2
      e_hi <- e_lo
    }
    lo <- hi - 2
  }
  while (hi - lo > 1 / 64 && e_hi < 0.995 * target) {
    mid <- (lo + hi) / 2
    e_mid <- composed(2^mid)
    if (e_mid > target) lo <- mid else {
      hi <- mid
      e_hi <- e_mid
    }
  }
  out <- list(noise_multiplier = 2^hi * factors, epsilon = e_hi)
  calibration_cache[[key]] <- out
  out
}

# The inference step of dp_glm(), after the training: the release at the
# private estimate `fit$theta` (a vector), the corrected estimate and its
# covariance.  `x`, `response` and `w` are the rows as the gradient sees
# them; `settings` the optimiser's (optimizer, learning_rate, average),
# `start` the first iterate.  Returns the corrected theta, the composed
# epsilon and the public record.
glm_inference <- function(fit, family, x, response, w, classes, epsilon, share, settings, start, training) {
  privacy <- fit$privacy
  target <- if (!is.null(epsilon)) epsilon else privacy$epsilon / (1 - share)
  gaussian <- family$family == "gaussian"
  # one release for the linear model; the others get a second, of the
  # correction's second step
  noise <- release_noise(privacy, target, if (gaussian) 1 else second_release)
  theta <- fit$theta
  spread <- window_covariance(fit$trace, privacy$steps)
  centred <- centred_basis(colnames(x), coefficient_blocks(classes))
  basis <- centred$columns
  stats <- release_statistics(family$family, x, basis, response, w, classes, theta, spread, privacy$max_norm,
                              clip_basis = training)
  weights <- inference_weights[[if (gaussian) "gaussian" else "other"]]
  noisy <- release(stats, weights, noise$noise_multiplier[1], privacy$secure)
  m <- length(theta)
  n <- nrow(x)
  # the release is in the centred basis, where its noise is the same on
  # every entry; a coefficient vector is `to_theta` times one in that basis
  to_theta <- centred$to_theta
  bread <- positive_definite(noisy$bread, noisy$sd[["bread"]])
  inverse <- solve(bread)
  if (family$family == "gaussian") {
    meat <- positive_definite(noisy$meat, noisy$sd[["meat"]])
    correction <- numeric(m)
    from_release <- matrix(0, m, m)
  } else {
    # the meat is the bread less the released difference
    meat <- positive_definite(bread - noisy$difference, noisy$sd[["difference"]])
    # the first step solves the expected clipped score at theta, linear
    # in the model's parameter, for that parameter; the second adds what
    # the first step's answer leaves of the score past its linear part
    first <- drop(inverse %*% noisy$bias)
    again <- release_statistics(family$family, x, basis, response, w, classes, theta, spread, privacy$max_norm,
                                step = drop(to_theta %*% first), clip_basis = training)
    noisy_again <- release(again, c(bias = 1), noise$noise_multiplier[2], privacy$secure)
    correction <- first + drop(inverse %*% noisy_again$bias)
    from_release <- correction_variance(noisy$bread, noisy$bias + noisy_again$bias, noisy$sd[["bread"]],
                                        sqrt(noisy$sd[["bias"]]^2 + noisy_again$sd[["bias"]]^2))
  }
  sampling <- inverse %*% meat %*% inverse
  noise_cov <- meat
  back <- function(a) symmetric(to_theta %*% a %*% t(to_theta))
  # the optimiser is simulated in the basis the training ran in: `to_release`
  # takes coefficients there to the release's basis
  to_release <- centred$from_theta %*% training$to_theta
  curvature <- t(to_release) %*% bread %*% to_release
  noise_training <- t(to_release) %*% noise_cov %*% to_release
  simulated <- optimiser_variance(symmetric(curvature), symmetric(noise_training), n, privacy, settings,
                                  drop(training$from_theta %*% (start - theta)))
  # the simulated runs end `offset` from the optimum on average: the part of
  # the optimiser's error that is not noise (too few steps, chiefly).  Its
  # estimate hangs on the released curvature's weakest directions, too
  # noisy to subtract; it is counted as variance instead
  optimiser <- simulated$cov * (1 + 1 / inference_replicates) + tcrossprod(simulated$offset)
  optimiser <- symmetric(training$to_theta %*% optimiser %*% t(training$to_theta))
  parts <- list(sampling = back(sampling), optimiser = optimiser, release = back(from_release))
  vcov <- symmetric(parts$sampling + parts$optimiser + parts$release)
  correction <- drop(to_theta %*% correction)
  # how far the optimiser, simulated on the released quadratic, ends from
  # its optimum, in the data's sampling standard errors: a function of
  # released quantities (and of R's generator) only
  offset <- drop(training$to_theta %*% simulated$offset)
  shortfall <- max(abs(offset) / sqrt(diag(parts$sampling)))
  # the released bread's checks, as the Newton fit's Hessian gets them
  bread_sd <- noisy$sd[["bread"]]
  checks <- release_checks(noisy$bread, bread, bread_sd,
                           lapply(seq_len(inference_draws), function(k) hessian_noise(m, bread_sd)))
  # the correction against its own standard error
  correction_ratio <- max(abs(correction) / sqrt(diag(vcov)))
  list(theta = stats::setNames(theta + correction, names(theta)), epsilon = noise$epsilon,
       vcov = vcov, parts = parts, correction = correction,
       noise_multiplier = noise$noise_multiplier,
       diagnostic = list(method = "sgd", shortfall = shortfall, converged = shortfall <= sgd_shortfall_limit,
                         signal = checks$signal, weyl = checks$weyl, correction_ratio = correction_ratio))
}

# The release is made in the fit's centred basis (centred_basis()), which
# makes the rows' outer products smaller and the matrix better conditioned.

symmetric <- function(a) (a + t(a)) / 2

# The covariance the release's noise gives the correction, by drawing that
# noise again around the released bread and bias (a parametric bootstrap of
# the release alone): the correction is far from linear in the bread where
# the bread's noise is as large as its weakest directions.
correction_variance <- function(bread, bias, bread_sd, bias_sd) {
  m <- length(bias)
  if (bread_sd == 0 && bias_sd == 0) return(matrix(0, m, m))
  draws <- vapply(seq_len(inference_draws), function(k) {
    e <- matrix(stats::rnorm(m * m, sd = bread_sd), m)
    solve(positive_definite(bread + (e + t(e)) / 2, bread_sd), bias + stats::rnorm(m, sd = bias_sd))
  }, numeric(m))
  stats::cov(t(matrix(draws, m)))
}

# The spread of the iterates the result averages: their covariance over the
# second half of the steps (the trace is public, post-processing).
window_covariance <- function(trace, steps) {
  m <- ncol(trace)
  rows <- seq.int(steps %/% 2 + 2L, steps + 1L)
  if (length(rows) < 2L) return(matrix(0, m, m))
  stats::cov(trace[rows, , drop = FALSE])
}

# A symmetric noisy matrix made positive definite: eigenvalues raised to
# the noise's standard deviation on one entry at least (and to a trace-
# relative floor without noise).
positive_definite <- function(a, sd) {
  a <- symmetric(a)
  e <- eigen(a, symmetric = TRUE)
  floor <- max(sd, 1e-10 * max(abs(e$values)), .Machine$double.xmin)
  values <- pmax(e$values, floor)
  symmetric(e$vectors %*% (values * t(e$vectors)))
}

# Each row's clipped gradient is psi * x, psi = w * clamp(mu - y, h) with
# h = C / (w * |x|) (scalar families).  E_y[clamp(m - y, h)] for y of mean
# `mu`, evaluated at the mean `m`.
expected_clamp <- function(family, m, mu, h) {
  if (family == "binomial") {
    return((1 - mu) * pmin(m, h) - mu * pmin(1 - m, h))
  }
  # Poisson: the integers strictly inside (m - h, m + h) are L..U
  lo <- floor(m - h) + 1
  up <- ceiling(m + h) - 1
  f <- function(k) stats::ppois(k, mu)
  out <- h * f(lo - 1) - h * stats::ppois(up, mu, lower.tail = FALSE) + m * (f(up) - f(lo - 1)) -
    mu * (f(up - 1) - f(lo - 2))
  unclipped(out, h, m - mu)
}

# Without a bound, the plain moments.
unclipped <- function(out, h, plain) {
  free <- is.infinite(h)
  out[free] <- rep_len(plain, length(out))[free]
  out
}

# E_y[clamp(mu - y, h) * (mu - y)]: the derivative of the expected clipped
# score in the model's own linear predictor (natural exponential families).
expected_clamp_residual <- function(family, mu, h) {
  if (family == "binomial") {
    return(mu * (1 - mu) * (pmin(mu, h) + pmin(1 - mu, h)))
  }
  lo <- floor(mu - h) + 1
  up <- ceiling(mu + h) - 1
  p <- function(k) stats::dpois(k, mu)
  f <- function(k) stats::ppois(k, mu)
  # E[(y - mu)^2 1{y <= k}]
  s <- function(k) mu^2 * (p(k) - p(k - 1)) + mu * f(k - 1)
  unclipped(h * mu * (p(lo - 1) + p(up)) + (s(up) - s(lo - 1)), h, mu)
}

# E_y[clamp(mu - y, h)^2]: the model's meat.
expected_clamp_square <- function(family, mu, h) {
  if (family == "binomial") {
    return((1 - mu) * pmin(mu, h)^2 + mu * pmin(1 - mu, h)^2)
  }
  lo <- floor(mu - h) + 1
  up <- ceiling(mu + h) - 1
  p <- function(k) stats::dpois(k, mu)
  f <- function(k) stats::ppois(k, mu)
  s <- function(k) mu^2 * (p(k) - p(k - 1)) + mu * f(k - 1)
  unclipped(h^2 * (f(lo - 1) + stats::ppois(up, mu, lower.tail = FALSE)) + (s(up) - s(lo - 1)), h, mu)
}

# The per-row parts of the release, summed, in the centred basis.
# Exponential families: the model's expected derivative of the clipped
# score (the bread) and the model's expected clipped gradient at theta,
# smoothed over the iterates' spread (the bias).  Gaussian: the derivative
# of the clipped score (the bread) and the clipped gradients' outer
# products (the meat).  Each part comes as rows' weights on x x' (or per
# class pair), with their norms known in closed form, so that the sums need
# no n x m^2 matrix.
release_statistics <- function(family, x, basis, response, w, classes, theta, spread, max_norm,
                               step = NULL, clip_basis = NULL) {
  centred <- x %*% basis
  # each row clipped as the training clipped it, by its norm in the basis
  # the training ran in (`clip_basis`, NULL for the model matrix's own):
  # the clipped gradient of row i is w * clamp(mu - y, h) times that row
  trained <- if (is.null(clip_basis)) x else centre_columns(x, clip_basis)
  # a norm that row_norms() takes as Inf (overflowed, or too small to
  # trust) made a row zero in the training, and makes it so here
  s <- row_norms(trained)
  active <- w > 0 & is.finite(s)
  h <- ifelse(active, max_norm / (w * s), 0)
  size <- row_size(colnames(x))
  if (family == "multinomial") {
    return(multinomial_statistics(x, centred, w, length(classes), theta, spread, max_norm, h, active, size,
                                  step))
  }
  sc <- rowSums(centred * centred)
  eta <- drop(x %*% theta)
  linkinv <- switch(family, binomial = stats::plogis, poisson = exp, gaussian = identity)
  mu <- linkinv(eta)
  bread_limit <- bread_bound[[family]] * size
  if (family == "gaussian") {
    r <- mu - response
    psi <- w * pmax(pmin(r, h), -h)
    bread_w <- ifelse(active & abs(r) <= h, w, 0)
    return(list(bread = release_part(weighted_gram(centred, bread_w, sc, bread_limit), bread_limit),
                meat = release_part(weighted_gram(centred, psi^2, sc, max_norm^2), max_norm^2)))
  }
  # the spread of each row's linear predictor over the averaged iterates
  tau <- sqrt(pmax(rowSums((x %*% spread) * x), 0))
  # each row's expected clipped residual at theta, under the model's
  # parameter `model`, averaged over that spread
  expected <- function(model) {
    mu_model <- linkinv(drop(x %*% model))
    a <- numeric(length(mu))
    for (k in seq_along(hermite_nodes)) {
      a <- a + hermite_weights[k] * expected_clamp(family, linkinv(eta + tau * hermite_nodes[k]), mu_model, h)
    }
    ifelse(active, w * a, 0)
  }
  a <- if (is.null(step)) expected(theta) else second_order(expected, theta, step)
  bias_limit <- bias_bound[[family]] * sqrt(size)
  bias <- release_part(colSums(centred * clipped_weights(a, abs(a) * sqrt(sc), bias_limit, ncol(centred))), bias_limit)
  if (!is.null(step)) return(list(bias = bias))
  bread_w <- ifelse(active, w * expected_clamp_residual(family, mu, h), 0)
  difference_w <- ifelse(active, bread_w - w^2 * expected_clamp_square(family, mu, h), 0)
  difference_limit <- difference_bound[[family]] * size
  list(bread = release_part(weighted_gram(centred, bread_w, sc, bread_limit), bread_limit),
       difference = release_part(weighted_gram(centred, difference_w, sc, difference_limit), difference_limit),
       bias = bias)
}

# What is left of expected(theta + step) - expected(theta) past its linear
# part (taken by a difference quotient), row by row: the second step's
# release holds this alone, so that the bread's noise, in the first step,
# is not fed back through the model's exact linear part.
second_order <- function(expected, theta, step) {
  base <- expected(theta)
  small <- 1e-4 / max(1, sqrt(sum(step^2)))
  expected(theta + step) - base - (expected(theta + small * step) - base) / small
}

release_part <- function(value, limit) list(value = value, limit = limit)

# The scale of the bounds: a squared norm of a centred row of features on
# [0, 1] halfway between the mean for uniform features, 1 + (p - 1) / 12,
# and the largest, 1 + (p - 1) / 4 (without an intercept, p / 2).
row_size <- function(columns) {
  p <- length(columns)
  if ("(Intercept)" %in% columns) 1 + (p - 1) / 6 else p / 2
}

# Each row's weight (an entry of `u`, or a row of it) scaled so that its
# term's norm, `norm`, is at most `limit`.  The norm, a product of sums
# over `p` features and the weights, can be off by a unit in the last
# place for each of them, so rows are scaled to a limit lower by more than
# that, as the training's clipping is.  A row whose weight or norm is not
# finite (its features or its mean overflowed, and the training counted it
# as zero) adds nothing here either: one such row must not stop the fit,
# nor turn a release into NaN.
clipped_weights <- function(u, norm, limit, p) {
  limit <- limit * (1 - (p + NCOL(u)^2 + 8) * .Machine$double.eps)
  keep <- is.finite(norm) & is.finite(if (is.matrix(u)) .rowSums(u, nrow(u), ncol(u)) else u)
  if (is.matrix(u)) u[!keep, ] <- 0 else u[!keep] <- 0
  # ifelse(over, limit / norm, 1), dividing only where a row is clipped
  over <- keep & norm > limit
  factor <- over
  factor[] <- 1
  at <- which(over)
  factor[at] <- limit / norm[at]
  u * factor
}

# sum_i u_i x_i x_i', each row's term clipped to Frobenius norm `limit`
# (`sq` the rows' squared norms).
weighted_gram <- function(x, u, sq, limit) crossprod(x * clipped_weights(u, abs(u) * sq, limit, ncol(x)), x)

multinomial_statistics <- function(x, centred, w, classes, theta, spread, max_norm, h, active, size,
                                   step = NULL) {
  p <- ncol(x)
  k1 <- classes - 1L
  sc <- rowSums(centred * centred)
  eta <- x %*% matrix(theta, p, k1)
  probs <- softmax(eta)
  # row i's residual vector for class k, and its clipping factor
  residual <- function(pr, k) {
    u <- pr[, -1L, drop = FALSE]
    if (k > 1L) u[, k - 1L] <- u[, k - 1L] - 1
    u
  }
  factor <- function(u) {
    f <- pmin(1, h / sqrt(rowSums(u * u)))
    f[!is.finite(f)] <- 1
    f
  }
  pair <- function(j, l) (j - 1L) * k1 + l
  # the spread of row i's k1 linear predictors, and a cubature rule on it:
  # 2 k1 points at +- sqrt(k1) times the columns of its Cholesky factor
  cov_eta <- matrix(0, nrow(x), k1 * k1)
  for (j in seq_len(k1)) for (l in seq_len(k1)) {
    block <- spread[(j - 1L) * p + seq_len(p), (l - 1L) * p + seq_len(p), drop = FALSE]
    cov_eta[, pair(j, l)] <- rowSums((x %*% block) * x)
  }
  chol_eta <- rowwise_cholesky(cov_eta, k1)
  moved <- list()
  for (col in seq_len(k1)) for (sign in c(-1, 1)) {
    shift <- sign * sqrt(k1) * chol_eta[, (seq_len(k1) - 1L) * k1 + col, drop = FALSE]
    moved[[length(moved) + 1L]] <- softmax(eta + shift)
  }
  # each row's expected clipped residuals at theta, under the model's
  # parameter `model`, averaged over that spread
  expected <- function(model) {
    model_probs <- softmax(x %*% matrix(model, p, k1))
    a <- matrix(0, nrow(x), k1)
    for (pr in moved) for (k in seq_len(classes)) {
      u <- residual(pr, k)
      a <- a + (model_probs[, k] * factor(u) / (2 * k1)) * u
    }
    a * ifelse(active, w, 0)
  }
  a <- if (is.null(step)) expected(theta) else second_order(expected, theta, step)
  bias_limit <- bias_bound[["multinomial"]] * sqrt(size)
  bias <- release_part(c(crossprod(centred, clipped_weights(a, sqrt(rowSums(a * a) * sc), bias_limit, p))),
                       bias_limit)
  if (!is.null(step)) return(list(bias = bias))
  # the (k1 x k1) weights of row i's bread, one column per pair (j, l)
  bread_w <- matrix(0, nrow(x), k1 * k1)
  difference_w <- bread_w
  for (k in seq_len(classes)) {
    u <- residual(probs, k)
    f <- factor(u)
    for (j in seq_len(k1)) for (l in seq_len(k1)) {
      bread_w[, pair(j, l)] <- bread_w[, pair(j, l)] + w * probs[, k] * f * u[, j] * u[, l]
      difference_w[, pair(j, l)] <- difference_w[, pair(j, l)] + w * probs[, k] * (f - w * f^2) * u[, j] * u[, l]
    }
  }
  bread_w[!active, ] <- 0
  difference_w[!active, ] <- 0
  # sum_i W_i (x) x_i x_i', each row's term clipped to Frobenius norm `limit`
  kron_gram <- function(weights, limit) {
    weights <- clipped_weights(weights, sqrt(rowSums(weights^2)) * sc, limit, p)
    out <- matrix(0, p * k1, p * k1)
    for (j in seq_len(k1)) for (l in seq_len(k1)) {
      out[(j - 1L) * p + seq_len(p), (l - 1L) * p + seq_len(p)] <- crossprod(centred * weights[, pair(j, l)], centred)
    }
    out
  }
  bread_limit <- bread_bound[["multinomial"]] * size
  difference_limit <- difference_bound[["multinomial"]] * size
  list(bread = release_part(kron_gram(bread_w, bread_limit), bread_limit),
       difference = release_part(kron_gram(difference_w, difference_limit), difference_limit),
       bias = bias)
}

# Lower Cholesky factors of n small k x k matrices at once; row i of `a`
# holds matrix i by rows (entry (j, l) in column (j - 1) k + l), and so does
# the result.  Directions of zero spread get a zero column.
rowwise_cholesky <- function(a, k) {
  at <- function(j, l) (j - 1L) * k + l
  out <- matrix(0, nrow(a), k * k)
  for (j in seq_len(k)) {
    d <- a[, at(j, j)]
    for (l in seq_len(j - 1L)) d <- d - out[, at(j, l)]^2
    d <- sqrt(pmax(d, 0))
    out[, at(j, j)] <- d
    for (i in seq_len(k)[-seq_len(j)]) {
      v <- a[, at(i, j)]
      for (l in seq_len(j - 1L)) v <- v - out[, at(i, l)] * out[, at(j, l)]
      out[, at(i, j)] <- ifelse(d > 0, v / d, 0)
    }
  }
  out
}

# The upper triangle of a symmetric matrix, off-diagonal entries times
# sqrt(2), so that its L2 norm is the Frobenius norm; and back.
half_vector <- function(a) {
  upper <- upper.tri(a)
  c(diag(a), sqrt(2) * a[upper])
}
half_matrix <- function(v, m) {
  a <- matrix(0, m, m)
  upper <- upper.tri(a)
  a[upper] <- v[-seq_len(m)] / sqrt(2)
  a <- a + t(a)
  diag(a) <- v[seq_len(m)]
  a
}

# The release: every part scaled to its bound and weighted so that one row
# moves the whole vector by at most 1 in L2 (matrices by their upper
# triangles, see half_vector()), one Gaussian release at noise multiplier z
# (exact discrete noise with `secure`), scaled back.  `sd` is the noise's
# standard deviation on one entry of each part (a matrix's diagonal).
release <- function(parts, weights, z, secure) {
  if (z == 0) {
    # no noise (and maybe no clipping, with bounds that are infinite)
    out <- lapply(parts, `[[`, "value")
    out$sd <- vapply(parts, function(part) 0, 0)
    return(out)
  }
  v <- release_vector(parts, weights)
  noisy <- if (secure) {
    gaussian_mechanism(v, sensitivity = 1, noise_multiplier = z)
  } else v + stats::rnorm(length(v), sd = z)
  out <- list()
  end <- 0L
  for (k in names(parts)) {
    value <- parts[[k]]$value
    size <- if (is.matrix(value)) nrow(value) * (nrow(value) + 1L) / 2L else length(value)
    got <- noisy[end + seq_len(size)] * parts[[k]]$limit / weights[[k]]
    end <- end + size
    out[[k]] <- if (is.matrix(value)) half_matrix(got, nrow(value)) else got
  }
  out$sd <- vapply(names(parts), function(k) z * parts[[k]]$limit / weights[[k]], 0)
  out
}

# The vector released before its noise: the sum over rows of vectors of L2
# norm at most 1.
release_vector <- function(parts, weights) {
  flat <- function(v) if (is.matrix(v)) half_vector(v) else v
  unlist(lapply(names(parts), function(k) weights[[k]] * flat(parts[[k]]$value) / parts[[k]]$limit))
}

# The covariance the optimiser's noise adds to its result, by running the
# optimiser itself, `inference_replicates` times at once, on the quadratic
# with curvature `hessian` (a sum over the rows): each step's mean gradient
# gets the minibatch's sampling noise, of covariance
# (1 - q) / (q n^2) `noise_cov`, and the Gaussian noise of the training.
# Everything here is public; the draws are post-processing.
optimiser_variance <- function(hessian, noise_cov, n, privacy, settings, offset) {
  m <- nrow(hessian)
  q <- privacy$sample_rate
  steps <- privacy$steps
  reps <- inference_replicates
  sd <- if (privacy$noise_multiplier == 0) 0 else privacy$noise_multiplier * privacy$max_norm / (q * n)
  cov <- (1 - q) / (q * n^2) * noise_cov + diag(sd^2, m)
  root <- chol(positive_definite(cov, 0))
  curvature <- hessian / n
  step <- optimizer_step(settings$optimizer, settings$learning_rate, m)
  delta <- matrix(offset, reps, m, byrow = TRUE)
  from <- if (settings$average) steps %/% 2 else steps
  mean_delta <- matrix(0, reps, m)
  for (t in seq_len(steps)) {
    # a mean of rows clipped to norm C has norm at most C: far from the
    # optimum the quadratic's gradient is capped there, as the training's is
    g <- delta %*% curvature
    g <- g * pmin(1, privacy$max_norm / sqrt(rowSums(g * g)))
    g <- g + matrix(stats::rnorm(reps * m), reps, m) %*% root
    delta <- step(delta, g, t)
    if (t > from) mean_delta <- mean_delta + (delta - mean_delta) / (t - from)
  }
  if (!settings$average) mean_delta <- delta
  list(cov = stats::cov(mean_delta), offset = colMeans(mean_delta))
}

# The engine for dp_glm(inference = share): the training at its share of the
# budget, with its iterates kept, then the release.  The fit comes back
# with the corrected theta, the composed epsilon in $privacy, the trace only
# if it was asked for, and the record in $inference.
inferred_sgd <- function(sums, theta, n, epsilon, delta, max_norm, share, args, family, x,
                         response, w, classes, training) {
  if (!is.null(args$penalty)) {
    stop("`inference` does not cover a `penalty` (its intervals would be for the unpenalised model): ",
         "use inference = FALSE", call. = FALSE)
  }
  keep_trace <- isTRUE(args$trace)
  args$trace <- TRUE
  fit <- do.call(sgd_fit, c(list(sums, theta, n, epsilon = training_epsilon(epsilon, args$noise_multiplier, share),
                                delta = delta, max_norm = max_norm), args))
  fit <- from_basis(fit, training$to_theta)
  defaults <- formals(dp_sgd)
  setting <- function(a) if (!is.null(args[[a]])) args[[a]] else eval(defaults[[a]], baseenv())
  settings <- list(optimizer = check_choice(setting("optimizer"), "optimizer", c("adam", "momentum", "sgd")),
                   learning_rate = if (is.null(args$learning_rate)) args$rate_rule(fit$privacy$steps)
                                   else args$learning_rate,
                   average = setting("average"))
  if (fit$privacy$secure) {
    # the simulation draws from R's generator; a secure fit leaves it as it was
    seed <- get0(".Random.seed", globalenv(), inherits = FALSE)
    on.exit(if (is.null(seed)) rm(".Random.seed", envir = globalenv()) else assign(".Random.seed", seed, globalenv()))
  }
  result <- glm_inference(fit, family, x, response, w, classes, epsilon, share, settings,
                          drop(training$to_theta %*% theta), training)
  fit$theta <- result$theta
  fit$privacy$epsilon <- result$epsilon
  if (!keep_trace) fit$trace <- NULL
  fit$inference <- c(result, list(share = share))
  fit
}

# The record a fit keeps: covariances in the data's own units, named as
# coefficient_vector() names the coefficients.
inference_record <- function(result, columns, classes, terms, bounds) {
  map <- own_units_map(result$theta, columns, classes, terms, bounds)
  labels <- coefficient_names(columns, classes)
  own <- function(a) {
    a <- map %*% a %*% t(map)
    dimnames(a) <- list(labels, labels)
    symmetric(a)
  }
  list(vcov = own(result$vcov), parts = lapply(result$parts, own),
       correction = stats::setNames(drop(map %*% result$correction), labels),
       share = result$share, noise_multiplier = result$noise_multiplier, diagnostic = result$diagnostic)
}

# The simulated optimiser's mean shortfall from the optimum, in sampling
# standard errors, above which the SGD intervals are withheld.  The
# one-step correction and the variance that counts the shortfall hold to
# first order in the distance the run leaves; a run left more than half a
# standard error short on the model's own quadratic has not converged
# there, and on a curved loss the real run ends further off still.
sgd_shortfall_limit <- 0.5
