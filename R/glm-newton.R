# dp_glm(method = "newton"): noisy Newton steps on a Fisher-consistent
# clipped score, each step one full-batch Gaussian release of the score's
# sum and of the model's expected derivative of it (Avella-Medina,
# Bradshaw and Loh, 2023), after a private warm start of the intercept.
# The worker sees a model matrix, the responses, weights and offsets, and
# public settings only; the front end (formula, bounds, blank rows) is
# dp_glm()'s.

# The steps by default (the warm start is one release more), the split of
# each step's unit sensitivity between its parts (squares sum to 1), and
# the steps whose Hessians are averaged: the latter half of those so far
# (the last alone without noise and clamp).
newton_steps <- c(binomial = 6L, poisson = 8L, gaussian = 4L)
newton_weights <- list(step = c(score = sqrt(0.5), hessian = sqrt(0.5)),
                       last = c(score = sqrt(0.4), hessian = sqrt(0.3), meat = sqrt(0.3)))
# The largest move a step may make, as the root of the mean of
# (x_i' delta)^2 weighted by the rows' clipped variances, over their mean
# (the released Hessian's intercept entry; n / 4 without an intercept):
# steps beyond it are shortened, so that a noisy Hessian's weak direction
# does not throw the fit far off.  Weighted by the variances alone, it
# held Poisson means in the hundreds to moves of 0.1 in the linear predictor.
newton_trust <- 3
# The warm start releases the mean of a bounded transform of the response:
# y for binomial, log1p(y) capped at warm_cap for Poisson, y clamped to
# +-warm_cap / 2 for gaussian.
warm_cap <- c(binomial = 1, poisson = 12, gaussian = 16)
# Replicates of the linearised noisy Newton run that give the covariance.
newton_replicates <- 200L

# The default clipping bound C of one row's centred score (its L2 norm),
# in units of the typical centred row's norm: each residual is clamped at
# h_i = C / (2 |x_i|), about a quarter for a typical logistic row.  For
# Poisson it follows the warm start's mean, C = k sqrt(mu0) s, a clamp of
# about k / 2 standard deviations of a count whatever its scale.  The
# score's noise is z k / (w sqrt(n)) times its own sampling sd (w its
# weight in the release), whatever mu0: so k is the larger of
# newton_poisson_clip and the k at which that ratio is newton_noise_share.
# The clamp costs bias where the counts are not Poisson, the noise costs
# more: on bench/methods.R's Poisson cells, sets and designs k = 4 did
# better with noise than 8 (before); 2 better still on the point estimate,
# but it gave intervals on a design where one coefficient then covered
# 0.89 (bench/methods.md).  Without noise the clamp goes: at k = 8 two
# public sets had ended 4% and 12% above glm()'s held-out loss.
newton_bound <- function(family, p, mu0, n = 1, z = Inf) {
  typical <- sqrt(1 + (p - 1) / 12)
  share <- newton_noise_share
  k <- max(newton_poisson_clip, if (share > 0) share * newton_weights$step[["score"]] * sqrt(n) / z else 0)
  switch(family, binomial = 0.5 * typical, gaussian = 0.5 * typical,
         poisson = k * sqrt(max(mu0, 0.25)) * typical)
}
newton_poisson_clip <- 4
newton_noise_share <- 0.5

# The public bound of one row's Hessian part (Frobenius norm).  With
# features on [0, 1] the centred row has |x|^2 <= 1 + (p - 1) / 4 = r2, and
# E[psi (mu - y)] <= min(var(y), h sd(y)): so the logistic and linear parts
# never reach these bounds on such features, and the Poisson part only for
# rows of mean above 4 mu0.
newton_hessian_bound <- function(family, p, C, mu0) {
  r2 <- 1 + (p - 1) / 4
  switch(family, binomial = min(r2 / 4, C * sqrt(r2) / 4), gaussian = r2,
         poisson = C * sqrt(r2) * sqrt(4 * max(mu0, 0.25)) / 2)
}

# The rows as the fit reads them: `columns` (the model matrix's names),
# `warm(family)`, the sum of the warm start's bounded transform over the
# active rows, and `parts(theta, max_norm, hessian_bound, meat)`, one step's
# parts (see newton_parts()) at coefficients `theta` in the centred basis.
# The fit sees its data through these alone, so a table can stand in for a
# matrix (R/glm-table.R).
newton_memory_source <- function(x, response, w, offset, family) {
  basis <- centred_basis(colnames(x))
  xc <- centre_columns(x, basis)
  s <- row_norms(xc)
  active <- w > 0 & is.finite(s)
  s[!active] <- Inf
  sq <- s^2
  sq[!active] <- 0
  linkinv <- switch(family, binomial = stats::plogis, poisson = exp, gaussian = identity)
  list(columns = colnames(x),
       warm = function(family) sum(warm_values(family, response, w, active)),
       parts = function(theta, max_norm, hessian_bound, meat) {
         h <- max_norm / (if (family == "gaussian") 1 else 2) / s
         mu <- linkinv(drop(xc %*% theta) + offset)
         newton_parts(family, xc, mu, response, w, active, h, sq, max_norm, hessian_bound, meat = meat)
       })
}

# The fit.  `source` the rows (see newton_memory_source()): blank rows
# count with weight 0.  Returns theta (in the model matrix's basis),
# privacy, and with `inference` the covariance record.
newton_fit <- function(source, family, n, epsilon, delta, z, max_norm, steps, accountant,
                       neighbours, secure, inference, start, trace) {
  columns <- source$columns
  p <- length(columns)
  basis <- centred_basis(columns)
  if (is.null(steps)) steps <- newton_steps[[family]]
  check_whole(steps, "steps", "NULL or a single whole number >= 1 (Newton steps)", lower = 1, upper = 100)
  # the warm start and the steps, each one Gaussian release of unit
  # sensitivity at the same noise multiplier
  privacy <- calibrate(epsilon, delta, z, 1, steps + 1, 1, accountant, neighbours)
  z <- privacy$noise_multiplier
  if (secure && z == 0) arg_error("noise_multiplier", "> 0 with `secure = TRUE`", z)
  warn_delta_rows(delta, n)
  theta <- drop(basis$from_theta %*% start)
  warm <- warm_start(family, source$warm(family), n, z, secure)
  at <- basis$centred
  if (!is.null(at) && all(start == 0)) theta[at] <- warm$eta
  mu0 <- if (family == "poisson") exp(warm$eta) else 1
  if (is.null(max_norm)) max_norm <- newton_bound(family, p, mu0, n, z)
  hessian_bound <- newton_hessian_bound(family, p, max_norm, mu0)
  path <- matrix(theta, 1L)
  hessians <- list()
  sd <- list()
  for (t in seq_len(steps)) {
    last <- t == steps && inference
    parts <- source$parts(theta, max_norm, hessian_bound, last)
    weights <- newton_weights[[if (last) "last" else "step"]]
    noisy <- release(parts, weights, z, secure)
    hessians[[t]] <- noisy$hessian
    sd[[t]] <- noisy$sd
    # averaging damps the noise at the price of curvature from older
    # iterates, which the clamp keeps near (a clamped row's curvature grows
    # at most as sqrt(mu)); with neither noise nor clamp the step is
    # Newton's own: stale curvature at Poisson means in the hundreds left 8
    # steps far from the optimum
    window <- if (z == 0 && is.infinite(max_norm)) t else seq.int(ceiling((t + 1) / 2), t)
    raw <- Reduce(`+`, hessians[window]) / length(window)
    hessian <- positive_definite(raw, noisy$sd[["hessian"]] / sqrt(length(window)))
    theta <- theta - newton_move(hessian, noisy$score, at, n)
    path <- rbind(path, theta)
  }
  privacy$max_norm <- max_norm
  privacy$hessian_bound <- hessian_bound
  privacy$method <- "newton"
  privacy$secure <- secure
  out <- list(theta = drop(basis$to_theta %*% theta), privacy = privacy)
  names(out$theta) <- columns
  if (trace) out$trace <- path %*% t(basis$to_theta)
  if (inference) {
    out$inference <- newton_inference(raw, noisy$meat, sd, path, at, n, basis, names(out$theta))
  }
  out
}

# One step's parts: the sum of the centred clipped scores
# w_i (psi_i - E psi_i) x_i, psi_i = clamp(mu_i - y_i, h_i), whose norm is
# at most 2 h_i |x_i| = C (gaussian: w_i psi_i x_i, h_i = C / |x_i|, no
# centring, the errors taken as symmetric); the model's expected
# derivative of that sum, w_i E[psi_i (mu_i - y)] x_i x_i' (gaussian: the
# rows' own w_i 1{|mu_i - y_i| < h_i} x_i x_i'), each row clipped to the
# Hessian bound; and with `meat`, the model's variance of the score,
# w_i^2 var(psi_i) x_i x_i' (gaussian: w_i^2 psi_i^2 x_i x_i'), whose rows
# are within C^2 / 4 (gaussian C^2) without clipping.
newton_parts <- function(family, xc, mu, response, w, active, h, sq, C, hessian_bound, meat) {
  p <- ncol(xc)
  if (family == "gaussian") {
    r <- mu - response
    psi <- pmax(pmin(r, h), -h)
    psi[!active] <- 0
    u <- w * psi
    u[!active] <- 0
    d <- w
    d[!(active & abs(r) < h)] <- 0
    v <- if (meat) u^2
    meat_bound <- C^2
  } else {
    mean_psi <- expected_clamp(family, mu, mu, h)
    psi <- pmax(pmin(mu - response, h), -h)
    u <- w * (psi - mean_psi)
    u[!active] <- 0
    d <- w * expected_clamp_residual(family, mu, h)
    d[!active] <- 0
    if (meat) {
      v <- w^2 * pmax(expected_clamp_square(family, mu, h) - mean_psi^2, 0)
      v[!active] <- 0
    } else v <- NULL
    meat_bound <- C^2 / 4
  }
  # rounding may lift a row's score a few units in the last place above
  # its bound: it is clipped to just below it, as the training's rows are
  score <- colSums(xc * clipped_weights(u, abs(u) * sqrt(sq), C, p))
  out <- list(score = release_part(score, C),
              hessian = release_part(weighted_gram(xc, d, sq, hessian_bound), hessian_bound))
  if (meat) out$meat <- release_part(weighted_gram(xc, v, sq, meat_bound), meat_bound)
  out
}

# The warm start's bounded transform of each row's response, within
# [0, warm_cap] and weighted (0 on inactive rows).
warm_values <- function(family, response, w, active) {
  cap <- warm_cap[[family]]
  v <- switch(family, binomial = response, poisson = pmin(log1p(pmax(response, 0)), cap),
              gaussian = pmin(pmax(response, -cap / 2), cap / 2) + cap / 2)
  ifelse(active, w * v, 0)
}

# The warm start: the intercept (in the centred basis) from the released
# mean of a bounded transform of the response (`sum`, its sum over the
# rows), one release of sensitivity warm_cap.
warm_start <- function(family, sum, n, z, secure) {
  cap <- warm_cap[[family]]
  total <- release(list(warm = release_part(sum, cap)), c(warm = 1), z, secure)$warm
  m <- min(max(total / n, 0.005 * cap), 0.995 * cap)
  eta <- switch(family, binomial = stats::qlogis(m), poisson = log(expm1(m)), gaussian = m - cap / 2)
  list(eta = eta, mean = m)
}

# The Newton move H^-1 g, shortened to the trust region.
newton_move <- function(hessian, score, at, n) {
  move <- solve(hessian, score)
  weight <- if (is.null(at)) n / 4 else max(hessian[at, at], 1e-8 * max(diag(hessian)))
  size <- sqrt(max(sum(move * score), 0) / weight)
  if (size > newton_trust) move <- move * (newton_trust / size)
  move
}

# One draw of a released Hessian's noise: sd on the diagonal, sd / sqrt(2)
# off it (the release scales the off-diagonal entries of its half vector).
hessian_noise <- function(p, sd) {
  a <- matrix(stats::rnorm(p * p, sd = sd / sqrt(2)), p)
  a[lower.tri(a)] <- t(a)[lower.tri(a)]
  diag(a) <- stats::rnorm(p, sd = sd)
  a
}

# The covariance of the estimate, from the releases alone: the Newton run
# linearised about its end, with the meat Q released at the last step, run
# again `newton_replicates` times from the start it had (in the centred
# basis).  Each replicate runs on a curvature of its own, the released
# (window-averaged, unfloored) Hessian less a fresh draw of its noise, made
# positive semi-definite: where the information's weakest direction lies
# below the noise, the truth may be far flatter than the floored Hessian
# the steps divide by, and the replicates then stop short as the fit may
# have.  Each replicate draws the data's sampling (the score at the truth
# ~ N(0, Q)) and each step's noise at the released scales, and floors its
# Hessians as the fit does.  The spread of the ends and the square of their
# mean distance from the truth make the covariance.
newton_inference <- function(raw, meat, sd, path, at, n, basis, labels) {
  p <- ncol(path)
  steps <- nrow(path) - 1L
  reps <- newton_replicates
  window_of <- function(t) seq.int(ceiling((t + 1) / 2), t)
  last_window <- window_of(steps)
  hessian <- positive_definite(raw, sd[[steps]][["hessian"]] / sqrt(length(last_window)))
  meat <- positive_definite(meat, sd[[steps]][["meat"]])
  root_q <- chol(meat)
  # the released Hessian's noise, drawn again: the replicates' truths, and
  # the spectral norm that Weyl's inequality sets against its weakest
  # eigenvalue
  noise_draws <- lapply(seq_len(reps), function(r) {
    Reduce(`+`, lapply(last_window, function(t) hessian_noise(p, sd[[t]][["hessian"]]))) / length(last_window)
  })
  truths <- lapply(noise_draws, function(a) positive_definite(raw - a, 0))
  e <- matrix(path[1L, ] - path[steps + 1L, ], reps, p, byrow = TRUE)
  sampling <- matrix(stats::rnorm(reps * p), reps) %*% root_q
  ends <- e
  last_moves <- matrix(0, reps, p)
  held <- vector("list", steps)
  floored <- logical(reps)
  for (t in seq_len(steps)) {
    sh <- sd[[t]][["hessian"]]
    held[[t]] <- lapply(seq_len(reps), function(r) hessian_noise(p, sh))
    window <- window_of(t)
    score_noise <- matrix(stats::rnorm(reps * p, sd = sd[[t]][["score"]]), reps)
    for (r in seq_len(reps)) {
      g <- sampling[r, ] + drop(truths[[r]] %*% ends[r, ]) + score_noise[r, ]
      noise <- Reduce(`+`, lapply(held[window], `[[`, r)) / length(window)
      m <- positive_definite(truths[[r]] + noise, sh / sqrt(length(window)))
      move <- newton_move(m, g, at, n)
      ends[r, ] <- ends[r, ] - move
      if (t == steps) {
        last_moves[r, ] <- move
        floored[r] <- min(eigen(symmetric(truths[[r]] + noise), TRUE, only.values = TRUE)$values) <
          sh / sqrt(length(window))
      }
    }
  }
  cov_ends <- stats::cov(ends) * (1 + 1 / reps) + tcrossprod(colMeans(ends))
  # the last step the fit took, against the replicates' last steps
  # (in the estimate's own covariance, which the data's sampling keeps
  # invertible); without noise the replicates' last steps vanish, and a
  # step of a tenth of a standard error in all counts as converged
  taken <- path[steps, ] - path[steps + 1L, ]
  inverse <- solve(positive_definite(cov_ends, 0))
  distance <- drop(t(taken) %*% inverse %*% taken)
  reference <- max(stats::quantile(rowSums((last_moves %*% inverse) * last_moves), 0.995), 0.01 * p)
  entry_sd <- sd[[steps]][["hessian"]] / sqrt(length(last_window))
  checks <- release_checks(raw, hessian, entry_sd, noise_draws)
  weakest <- min(eigen(hessian, symmetric = TRUE, only.values = TRUE)$values)
  to <- basis$to_theta
  vcov <- symmetric(to %*% cov_ends %*% t(to))
  dimnames(vcov) <- list(labels, labels)
  # how much the noise widens the intervals over the data's sampling alone
  inverse_m <- solve(hessian)
  sampling_cov <- inverse_m %*% meat %*% inverse_m
  inflation <- sqrt(max(diag(cov_ends) / diag(sampling_cov)))
  offset_share <- max(colMeans(ends)^2 / diag(cov_ends))
  diagnostic <- list(converged = distance <= reference, step_distance = distance, step_reference = reference,
                     noise_ratio = checks$noise_norm / weakest, inflation = inflation, signal = checks$signal,
                     weyl = checks$weyl,
                     floored_share = mean(floored), offset_share = offset_share)
  list(vcov = vcov, diagnostic = diagnostic)
}

# Arguments of dp_glm()'s `...` that the Newton fit takes.
newton_passed_on <- c("noise_multiplier", "steps", "accountant", "neighbours", "secure", "trace", "progress",
                      "ledger")

# dp_glm()'s Newton path: the settings checked once, the worker, and the
# "dp_glm" object, with the record of the intervals and their diagnostic.
newton_glm <- function(x, response, w, offset, family, n, epsilon, delta, max_norm, inference, start, args,
                       public) {
  setting <- function(a, default) if (is.null(args[[a]])) default else args[[a]]
  accountant <- check_choice(setting("accountant", accountants), "accountant", accountants)
  neighbours <- check_choice(setting("neighbours", neighbour_relations), "neighbours", neighbour_relations)
  secure <- setting("secure", FALSE)
  trace <- setting("trace", FALSE)
  check_flag(secure, "secure")
  check_flag(trace, "trace")
  check_number(delta, "delta", "a single number in (0, 1)", function(v) v > 0 && v < 1)
  if (!is.null(max_norm)) {
    check_number(max_norm, "max_norm", "NULL or a single finite number > 0", function(v) is.finite(v) && v > 0)
  }
  if (secure) {
    # the covariance's simulation draws from R's generator; a secure fit
    # leaves it as it was
    seed <- get0(".Random.seed", globalenv(), inherits = FALSE)
    on.exit(if (is.null(seed)) rm(".Random.seed", envir = globalenv()) else assign(".Random.seed", seed, globalenv()))
  }
  source <- if (is.matrix(x)) newton_memory_source(x, response, w, offset, family$family) else x
  fit <- newton_fit(source, family$family, n, epsilon, delta, args$noise_multiplier, max_norm,
                    args$steps, accountant, neighbours, secure, inference, start, trace)
  terms <- public$terms
  bounds <- public$bounds
  record <- NULL
  if (inference) {
    map <- own_units_map(fit$theta, source$columns, NULL, terms, bounds)
    vcov <- symmetric(map %*% fit$inference$vcov %*% t(map))
    dimnames(vcov) <- dimnames(fit$inference$vcov)
    diagnostic <- fit$inference$diagnostic
    record <- list(vcov = vcov, diagnostic = diagnostic, method = "newton",
                   noise_multiplier = fit$privacy$noise_multiplier)
    warn_diagnostic(record$diagnostic)
  }
  new_dp_glm(fit, family, n, public, NULL, attr(x, "contrasts"), record)
}

# The released information's mean eigenvalue over the noise of one of its
# entries, below which the intervals are withheld, for both estimators (the
# Newton fit's Hessian, the DP-SGD release's bread): set on the Newton rows
# of bench/realdesigns.R's designs, where every cell whose intervals
# under-covered had it below 10, every cell that covered above 20.  On the
# DP-SGD rows it withholds the small Poisson design, whose fits had it near
# 5, and no fit of the linear design (34 and 119 in the median).
release_signal_limit <- 15
# The weakest direction: the information is positive semi-definite, so by
# Weyl's inequality the released matrix's smallest eigenvalue is at least
# minus its noise's spectral norm, whose 0.95 quantile the replicates' draws
# give.  Below that the release is not what the replicates assume (a 5%
# false alarm at most when it is); not tuned.
release_weyl_limit <- -1

# Whether the intervals can be vouched for, and why not: from released
# quantities only.
diagnostic_problems <- function(d) {
  if (is.null(d)) return(character(0))
  if (identical(d$method, "sgd")) {
    return(c(if (!isTRUE(d$converged)) {
      paste0("the DP-SGD run, simulated on the released curvature, ends ", format(signif(d$shortfall, 2)),
             " standard errors short of the optimum (not converged; method = \"newton\" may reach it)")
    }, release_problems(d, "bread")))
  }
  c(if (!isTRUE(d$converged)) "the last Newton step is large against the steps the noise explains (not converged)",
    release_problems(d, "Hessian"))
}

# The released information's checks, the same for both estimators (the
# Newton fit's Hessian, the SGD release's bread).  A record without them
# (a fit saved before they were kept) passes them.
release_problems <- function(d, what) {
  c(if (!is.null(d$signal) && !(d$signal >= release_signal_limit)) {
      paste0("the released ", what, "'s noise is large against the information it releases ",
             "(too few rows for this budget)")
    },
    if (!is.null(d$weyl) && !(d$weyl >= release_weyl_limit)) {
      paste0("the released ", what, "'s weakest eigenvalue lies below minus its noise's spectral norm, ",
             "which no information explains at the released noise scale")
    })
}

# The released information's mean eigenvalue over the noise of one entry
# (`floored`, made positive definite, against `entry_sd`), and Weyl's
# ratio: the unfloored release's weakest eigenvalue over the 0.95 quantile
# of the spectral norm of its noise, drawn again (`noise_draws`).  The
# true weakest eigenvalue is within that norm of the released one's.
release_checks <- function(raw, floored, entry_sd, noise_draws) {
  raw_weakest <- min(eigen(symmetric(raw), symmetric = TRUE, only.values = TRUE)$values)
  norms <- vapply(noise_draws, function(a) max(abs(eigen(a, symmetric = TRUE, only.values = TRUE)$values)), 0)
  noise_norm <- if (all(norms == 0)) 0 else stats::quantile(norms, 0.95, names = FALSE)
  list(signal = if (entry_sd == 0) Inf else sum(diag(floored)) / nrow(floored) / entry_sd,
       weyl = if (noise_norm == 0) Inf else raw_weakest / noise_norm, noise_norm = noise_norm)
}

warn_diagnostic <- function(d) {
  problems <- diagnostic_problems(d)
  if (!length(problems)) return(invisible())
  warning(structure(class = c("quorvantis_inference_warning", "warning", "condition"),
                    list(message = paste0("the intervals cannot be vouched for, and confint() gives NA: ",
                                          paste(problems, collapse = "; "),
                                          "; a larger budget or more rows may help"), call = NULL)))
}
