#' Differentially private stochastic gradient descent
#'
#' Fits parameters `theta` by DP-SGD (Abadi et al., 2016): each step takes a
#' Poisson sample of the rows, clips every sampled row's gradient to L2 norm
#' `max_norm` with [clip_gradients()], adds Gaussian noise to the sum, and
#' moves `theta` along the noisy sum divided by the expected batch size.
#'
#' **One step.** Every row `1..n` is taken independently with probability
#' `sample_rate`; `gradient(theta, rows)` gives the per-example gradients of
#' the sampled rows (`rows` in increasing order); they are clipped with
#' [clip_gradients()]'s routine (the same bits), summed over rows, and each coordinate
#' of the sum gets normal noise of standard deviation
#' `noise_multiplier * max_norm`. The noisy sum is divided by
#' `sample_rate * n`, a public number (never by the sample's own size), and
#' handed to the optimiser:
#' * `"sgd"`: `theta <- theta - learning_rate * g`;
#' * `"momentum"`: heavy-ball momentum 0.9,
#'   `v <- 0.9 * v + g; theta <- theta - learning_rate * v`;
#' * `"adam"`: Adam (Kingma and Ba, 2015) with the usual
#'   `beta1 = 0.9`, `beta2 = 0.999`, `1e-8` and bias correction.
#'
#' The optimiser only post-processes noisy sums, so its choice costs no
#' privacy. With `average = TRUE` (the default) the result is the mean of
#' the iterates over the second half of the steps (`theta` after each of the
#' last `ceiling(steps / 2)` steps), which damps the noise of the last
#' steps, also post-processing.
#'
#' **The guarantee.** The result is \eqn{(\epsilon, \delta)}{(epsilon, delta)}-
#' differentially private for the `neighbours` relation: `"add_remove"`,
#' data sets that differ by one row added or removed (clipping bounds the
#' change of the sum by one row of norm at most `max_norm`), or
#' `"replace_one"`, one row replaced by another. The number of rows `n` is
#' public under both: under `"add_remove"` the guarantee is for the zero-out
#' form of adding or removing (Kairouz et al., 2021), one data set holding
#' the row and the other a row whose gradient is zero in its place, so both
#' have `n` rows, which is also how DP-SGD is accounted in the literature.
#' A data set whose size is private should be padded to a public size with
#' rows of zero gradient. `epsilon` is turned into
#' the noise multiplier by [noise_multiplier()], whose answer spends at most
#' the budget (and within 1% of it); the epsilon reported is that noise's own,
#' from [privacy_epsilon()], so it never exceeds the budget. Given
#' `noise_multiplier` instead, the epsilon it spends is computed and
#' reported. Both account the `steps` Poisson-sampled Gaussian steps with the
#' chosen `accountant`; every approximation there errs towards a larger
#' epsilon.
#'
#' **Choosing the bound.** The noise's standard deviation is
#' `noise_multiplier * max_norm`, so the bound trades bias (rows clipped
#' hard, a pull towards the rows of small gradients) against noise. A bound
#' near the typical norm of a per-example gradient is a good start; choose it
#' from public knowledge, never from the norms of the private rows, which
#' would spend privacy unaccounted. With features on `[0, 1]` and `p`
#' parameters, a GLM's gradient `(mu - y) x` has norm at most
#' `|mu - y| * sqrt(p)`: [dp_glm()] clips logistic and multinomial models,
#' whose centred rows have a typical norm of `sqrt(1 + (p - 1) / 12)`, at
#' that norm, Poisson ones at `sqrt(p)` and linear ones at `0.1 * sqrt(p)`;
#' chosen on `bench/fit.R`. The default of 1 here fits gradients of norm about 1, as
#' for a mean of points in the unit ball.
#'
#' **What leaves the function.** Only `theta` after each noisy step and the
#' privacy parameters. Nothing else computed from the data is returned or
#' printed: no loss, no gradient norms, no batch sizes, no count of clipped
#' rows. The iterates are post-processing and come back with
#' `trace = TRUE`. A gradient row that is not finite (`NA`, `NaN`, `Inf`) is
#' counted as a zero row, silently, since saying so would reveal it; the bound
#' on one row's influence holds all the same. The progress bar
#' (`progress = TRUE`, shown once a fit has run for a second) counts steps.
#'
#' **Randomness: reproducible or secure.**
#' * `secure = FALSE` (the default): the sample and the noise come from R's
#'   generator, so [set.seed()] reproduces a fit bit for bit. The gaps
#'   between sampled rows are geometric counts drawn by inversion from
#'   [stats::runif()] (two draws joined into each uniform, so that small
#'   rates keep their law), which is the law of independent draws, and the
#'   noise comes from [stats::rnorm()]; both are drawn for many steps at a
#'   time (about 2^16 numbers), before those steps' gradients are called.
#'   Right for research and simulation, but R's
#'   generator is predictable and `rnorm()` is a floating-point sampler, open
#'   to the attacks of Mironov (2012): this noise is not hardened for
#'   releasing models trained on real private data.
#' * `secure = TRUE`: each row is taken by its own Bernoulli draw from the
#'   system's secure random source, at `sample_rate` rounded down to a
#'   multiple of \eqn{2^{-53}}{2^-53} (never above it), and each noisy sum
#'   is released by [gaussian_mechanism()] with `sensitivity = max_norm` and
#'   the same noise multiplier: exact discrete Gaussian noise on a fine grid,
#'   a little more of it than asked (the grid's rounding is added to the
#'   sensitivity). [set.seed()] has no effect. The law of the sample is
#'   exactly that of independent draws at that rate; each step reads about
#'   `n / 3` random bytes (at rates below 1/16; one or two a row above), in
#'   chunks, so memory stays bounded whatever `n` is, and a secure fit of
#'   1e5 rows and 20 features took 2.7 times as long as a
#'   seeded one in `bench/mechanisms.md`. What is left: the accountant's
#'   bound for Poisson-sampled Gaussian steps is proved for continuous noise
#'   (see [gaussian_mechanism()] for how far it carries to discrete noise);
#'   the time a step takes depends on the batch and on the noise, so whoever
#'   can time the fit learns something of them; and the gradients are
#'   computed in floating point, like the rest of the fit.
#'
#' @param gradient A function `gradient(theta, rows)` returning the
#'   per-example gradient matrix: one row per element of `rows` (increasing
#'   indices into `1..n`; it is not called for an empty sample), one column
#'   per element of `theta`.
#' @param theta The starting parameters, a numeric vector of finite values.
#'   They must be public: chosen without looking at the private rows (zeros,
#'   or a fit to other, public data). The noise protects only what the
#'   gradients add, and the start comes back as it was, in the first row of
#'   `trace`; a start computed from the rows spends privacy unaccounted.
#' @param n The number of rows (examples), a single whole number `>= 1`,
#'   treated as public.
#' @param epsilon The privacy budget, a single finite number `> 0`; leave it
#'   out (or `NULL`) when giving `noise_multiplier`.
#' @param delta A single number in `(0, 1)`; conventionally well below
#'   `1 / n`.
#' @param noise_multiplier `NULL` to calibrate the noise to `epsilon`, or the
#'   noise's standard deviation over `max_norm`, a single finite number
#'   `>= 0` (0 adds no noise and reports epsilon `Inf`).
#' @param max_norm The clipping bound, a single number `> 0`; `Inf` (no
#'   clipping) only with `noise_multiplier = 0`. See Choosing the bound.
#' @param penalty `NULL`, or a function `penalty(theta)` returning the
#'   gradient of a penalty that does not depend on the data (`lambda *
#'   theta` for a ridge term of `lambda / 2 * sum(theta^2)`), one value per
#'   element of `theta`. It is added to the noisy mean gradient after the
#'   noise, so it costs no privacy and is never clipped with the rows.
#' @param sample_rate The Poisson sampling rate, a single number in `(0, 1]`.
#'   The default takes batches of 10% of the rows on average, but no fewer
#'   than 64 and no more than 256 (all rows when there are fewer than 64).
#' @param epochs The expected number of passes over the data, a single
#'   number `> 0`; the steps are `ceiling(epochs / sample_rate)` (the
#'   ratio rounded to 9 decimals first). The default is 10 epochs, or more
#'   where 10 make fewer than 2000 steps: `max(10, 2000 * sample_rate)`.
#' @param steps The number of steps, a single whole number `>= 1`; given, it
#'   replaces `epochs`.
#' @param optimizer `"adam"` (the default), `"momentum"` or `"sgd"`.
#' @param learning_rate The step size, a single finite number `> 0`, or
#'   `NULL` (the default) for `min(0.1, 1 / sqrt(steps))`, which falls as
#'   the steps grow: with noise, a rate of 0.1 over as many steps did worse
#'   (see [dp_glm()], Defaults).
#' @param accountant `"pld"` (privacy loss distributions, the tighter) or
#'   `"rdp"` (Rényi differential privacy), passed to [noise_multiplier()]
#'   and [privacy_epsilon()].
#' @param neighbours `"add_remove"` (one row added or removed) or
#'   `"replace_one"` (one row replaced), passed on the same way; the noise
#'   is relative to `max_norm` for both.
#' @param average `TRUE` to return the mean of the iterates over the second
#'   half of the steps, `theta` after each of the last `ceiling(steps / 2)`
#'   steps (tail averaging, which damps the noise the last steps add),
#'   `FALSE` for the last iterate.
#' @param secure `FALSE` for reproducible noise from R's generator, `TRUE`
#'   for sampling and noise from the system's secure source (see
#'   Randomness).
#' @param trace `TRUE` to return the iterates.
#' @param progress `TRUE` for a text progress bar once the fit has run for
#'   a second.
#' @param ledger `NULL`, or a ledger from [dp_ledger()] to charge with the
#'   run's `steps` Poisson-sampled Gaussian steps, once every argument is
#'   checked and before `gradient` is first called; its neighbouring
#'   relation must be `neighbours`.
#' @return A list: `theta`, the fitted parameters (named as the starting
#'   ones); `privacy`, a list of `epsilon`, `delta`, `noise_multiplier`,
#'   `steps`, `sample_rate`, `max_norm`, `accountant`, `neighbours` and
#'   `secure`; and
#'   with `trace = TRUE`, `trace`, a matrix with the starting parameters and
#'   then `theta` after each step, one row each.
#' @references
#' Abadi, M., Chu, A., Goodfellow, I., McMahan, H. B., Mironov, I., Talwar,
#' K. and Zhang, L. (2016). Deep learning with differential privacy.
#' *Proceedings of the 2016 ACM SIGSAC Conference on Computer and
#' Communications Security*, 308--318. \doi{10.1145/2976749.2978318}
#'
#' Kairouz, P., McMahan, B., Song, S., Thakkar, O., Thakurta, A. and Xu, Z.
#' (2021). Practical and private (deep) learning without sampling or
#' shuffling. *Proceedings of the 38th International Conference on Machine
#' Learning*, PMLR 139, 5213--5225. arXiv:2103.00039.
#'
#' Kingma, D. P. and Ba, J. (2015). Adam: a method for stochastic
#' optimization. *ICLR 2015*. arXiv:1412.6980.
#'
#' Mironov, I. (2012). On significance of the least significant bits for
#' differential privacy. *Proceedings of the 2012 ACM Conference on Computer
#' and Communications Security*, 650--661. \doi{10.1145/2382196.2382264}
#' @seealso [dp_glm()] for regression models in one call;
#'   [noise_multiplier()] and [privacy_epsilon()] for the accounting.
#' @examples
#' # a private mean of 1000 points in [0, 1]^2: the gradient of
#' # |theta - x|^2 / 2 at each row is theta - x
#' set.seed(1)
#' x <- matrix(runif(2000), ncol = 2)
#' fit <- dp_sgd(function(theta, rows) sweep(-x[rows, , drop = FALSE], 2, theta, "+"),
#'               theta = c(a = 0, b = 0), n = nrow(x), epsilon = 1, delta = 1e-5)
#' fit$theta
#' colMeans(x)
#' str(fit$privacy)
#' @export
dp_sgd <- function(gradient, theta, n, epsilon = NULL, delta, noise_multiplier = NULL,
                   max_norm = 1, sample_rate = default_sample_rate(n), epochs = default_epochs(sample_rate),
                   steps = NULL, optimizer = c("adam", "momentum", "sgd"),
                   learning_rate = NULL,
                   average = TRUE, accountant = c("pld", "rdp"),
                   neighbours = c("add_remove", "replace_one"),
                   secure = FALSE, trace = FALSE, progress = interactive(), penalty = NULL,
                   ledger = NULL) {
  if (!is.function(gradient)) arg_error("gradient", "a function(theta, rows)", gradient)
  sgd_fit(gradient_sums(gradient), theta, n, epsilon, delta, noise_multiplier, max_norm, sample_rate,
          epochs, steps, optimizer, learning_rate, average, accountant, neighbours, secure, trace,
          progress, penalty, ledger)
}

# The engine, with dp_sgd()'s arguments and defaults (set below) but for
# the first: `sums(max_norm)` gives the function(theta, rows) that returns
# the sum over `rows` of their gradients, each clipped to L2 norm
# `max_norm`, a vector like `theta`.  dp_sgd() passes the general path,
# dp_glm() a shorter one of its own.
sgd_fit <- function() {
  check_values(theta, "theta", "a numeric vector of finite values", empty_ok = FALSE)
  check_whole(n, "n", "a single whole number >= 1", lower = 1, upper = .Machine$integer.max)
  check_number(delta, "delta", "a single number in (0, 1)", function(v) v > 0 && v < 1)
  warn_delta_rows(delta, n)
  check_number(sample_rate, "sample_rate", "a single number in (0, 1]", function(v) v > 0 && v <= 1)
  if (is.null(steps)) {
    check_number(epochs, "epochs", "a single finite number > 0", function(v) is.finite(v) && v > 0)
    # rounded first, so that 10 epochs at a rate of 68.3 / 683 are 100 steps
    steps <- ceiling(round(epochs / sample_rate, 9))
  }
  check_whole(steps, "steps", "a single whole number >= 1", lower = 1, upper = 1e9)
  optimizer <- check_choice(optimizer, "optimizer", c("adam", "momentum", "sgd"))
  if (is.null(learning_rate)) learning_rate <- rate_rule(steps)
  check_number(learning_rate, "learning_rate", "NULL or a single finite number > 0",
               function(v) is.finite(v) && v > 0)
  accountant <- check_choice(accountant, "accountant", accountants)
  neighbours <- check_choice(neighbours, "neighbours", neighbour_relations)
  if (!is.null(penalty) && !is.function(penalty)) arg_error("penalty", "NULL or a function(theta)", penalty)
  check_flag(average, "average")
  check_flag(secure, "secure")
  check_flag(trace, "trace")
  check_flag(progress, "progress")
  privacy <- calibrate(epsilon, delta, noise_multiplier, max_norm, steps, sample_rate,
                       accountant, neighbours)
  if (secure && privacy$noise_multiplier == 0) {
    arg_error("noise_multiplier", "> 0 with `secure = TRUE`", privacy$noise_multiplier)
  }
  check_sum_range(n, privacy)
  privacy$secure <- secure
  # every setting is checked: charge before the first gradient is read
  check_ledger(ledger)
  charge_ledger(ledger, sgd_release(privacy))

  d <- length(theta)
  labels <- names(theta)
  theta <- as.double(theta)
  C <- privacy$max_norm
  z <- privacy$noise_multiplier
  sd <- if (z > 0) z * C else 0
  clipped <- sums(C)
  # the samples, and R's noise, for `chunk` steps at a time
  chunk <- if (secure || sample_rate == 1) 1 else sample_chunk(n, sample_rate, d)
  draw <- if (sample_rate == 1) {
    all <- list(rows = seq_len(n), counts = n)
    function(k) all
  } else if (secure) {
    function(k) {
      rows <- secure_sample_rows(n, sample_rate)
      list(rows = rows, counts = length(rows))
    }
  } else poisson_sampler(n, sample_rate)
  step <- optimizer_step(optimizer, learning_rate, d)
  path <- if (trace) matrix(0, steps + 1, d, dimnames = list(NULL, labels)) else NULL
  if (trace) path[1, ] <- theta
  bar <- progress_bar(steps, progress)
  scale <- sample_rate * n
  # the iterates after step `from` are averaged
  from <- if (average) steps %/% 2 else steps
  mean_theta <- numeric(d)
  i <- k <- 0
  for (t in seq_len(steps)) {
    if (i == k) {
      k <- min(chunk, steps - t + 1)
      drawn <- draw(k)
      rows <- drawn$rows
      counts <- drawn$counts
      if (!secure && sd > 0) noise <- matrix(stats::rnorm(d * k, sd = sd), d)
      i <- start <- 0
    }
    i <- i + 1
    total <- clipped(theta, rows[start + seq_len(counts[i])])
    start <- start + counts[i]
    noisy <- if (secure) {
      gaussian_mechanism(total, sensitivity = C, noise_multiplier = z)
    } else if (sd > 0) total + noise[, i] else total
    g <- noisy / scale
    if (!is.null(penalty)) g <- g + penalty_gradient(penalty, theta, d)
    theta <- step(theta, g, t)
    if (t > from) mean_theta <- mean_theta + (theta - mean_theta) / (t - from)
    if (trace) path[t + 1, ] <- theta
    if (progress) bar(t)
  }
  bar(NULL)
  if (average) theta <- mean_theta
  names(theta) <- labels
  out <- list(theta = theta, privacy = privacy)
  if (trace) out$trace <- path
  out
}
# `rate_rule(steps)` gives the step size when `learning_rate` is NULL, so
# that dp_glm() can set its own per family
formals(sgd_fit) <- c(alist(sums = ), formals(dp_sgd)[-1L], alist(rate_rule = default_learning_rate))

# The penalty's gradient at theta, checked: it sees theta only.
penalty_gradient <- function(penalty, theta, d) {
  g <- penalty(theta)
  if (!is_plain_numeric(g) && !is.logical(g) || length(g) != d || !all(is.finite(g))) {
    stop(sprintf("`penalty` must return %d finite numbers, one per element of `theta`", d), call. = FALSE)
  }
  as.double(g)
}

# A sum of n clipped rows, and the noise on it, must stay finite whatever
# the rows hold: refused up front, on public numbers only.  The margin of 64
# leaves room for rounding in the sums and for Gaussian tails.
check_sum_range <- function(n, privacy) {
  C <- privacy$max_norm
  if (!is.finite(C)) return(invisible())
  limit <- .Machine$double.xmax / (64 * max(n, privacy$noise_multiplier))
  if (C > limit) {
    arg_error("max_norm", sprintf("at most %s here, so that a sum of n = %s clipped rows and its noise stay finite",
                                  format(signif(limit, 3)), format(n)), C)
  }
  invisible()
}

# Poisson samples of 1..n, every row taken independently at `rate`, drawn
# many steps at a time: draw(k) gives the samples of the next k steps, end
# to end in `rows` (each sorted), with their sizes in `counts`.  The samples
# of k steps are one Bernoulli process on k copies of 1..n end to end, cut
# at each copy's end.  Its gaps are independent geometric counts,
# P(gap > g) = (1 - rate)^g, drawn by inversion; each uniform joins two of
# R's (32 random bits each from the default generator), so that the
# inversion stays exact to about 2^-53 at the smallest rates too.  The cost
# is proportional to the samples, with no sorting and few calls per step.
poisson_sampler <- function(n, rate) {
  per_log <- 1 / log1p(-rate)
  gaps <- function(m) floor(log(stats::runif(m) + stats::runif(m) * 2^-32) * per_log) + 1
  function(k) {
    span <- k * n
    expected <- span * rate
    m <- ceiling(expected + 2 * sqrt(expected) + 4)
    at <- cumsum(gaps(m))
    while (at[length(at)] <= span) at <- c(at, at[length(at)] + cumsum(gaps(m)))
    # in doubles: k n passes R's integers at n = 1e7 and k = 215
    ends <- findInterval(seq_len(k) * as.double(n), at)
    counts <- diff(c(0L, ends))
    list(rows = as.integer(at[seq_len(ends[k])] - rep((seq_len(k) - 1) * as.double(n), counts)), counts = counts)
  }
}

# Steps whose samples (and noise) are drawn at once: about 2^16 numbers of
# each at a time.
sample_chunk <- function(n, rate, d) {
  max(1, min(floor(2^16 / max(1, n * rate, d)), floor(2^52 / n)))
}

# Batches of 10% of the rows, but of 64 to 256 rows on average: chosen by
# bench/fit.R.
default_sample_rate <- function(n) {
  if (!is_plain_numeric(n) || length(n) != 1L || is.na(n) || n < 1) return(1)
  min(1, min(256, max(64, 0.1 * n)) / n)
}

# 10 epochs, but at least 2000 steps: fewer left small data sets far from
# glm()'s fit even without noise.  Chosen by bench/fit.R.
default_epochs <- function(sample_rate) {
  if (!is_plain_numeric(sample_rate) || length(sample_rate) != 1L || is.na(sample_rate)) return(10)
  max(10, 2000 * sample_rate)
}

# A step size that falls as 1 / sqrt(steps): the noise of a fit then stays
# about the same whatever the steps, while the distance it can travel
# grows.  Chosen by bench/fit.R.
default_learning_rate <- function(steps, scale = 1) min(0.1, scale / sqrt(steps))

# The noise for the budget, or the budget of the noise; either way the
# epsilon reported is the noise's own.
calibrate <- function(epsilon, delta, z, max_norm, steps, sample_rate, accountant, neighbours) {
  account <- list(steps = steps, delta = delta, sample_rate = sample_rate,
                  accountant = accountant, neighbours = neighbours)
  if (is.null(z)) {
    if (is.null(epsilon)) arg_error("epsilon", "given, or `noise_multiplier` given instead", epsilon)
    check_number(epsilon, "epsilon", "a single finite number > 0", function(v) is.finite(v) && v > 0)
    z <- remembered(noise_multiplier, c(list(epsilon = epsilon), account))
  } else {
    if (!is.null(epsilon)) {
      arg_error("epsilon", "NULL when `noise_multiplier` is given", epsilon)
    }
    check_number(z, "noise_multiplier", "NULL or a single finite number >= 0",
                 function(v) is.finite(v) && v >= 0)
  }
  if (z == 0) {
    check_number(max_norm, "max_norm", "a single number > 0 (Inf for no clipping)", function(v) v > 0)
  } else {
    check_number(max_norm, "max_norm", "a single finite number > 0 (Inf only without noise)",
                 function(v) is.finite(v) && v > 0)
  }
  spent <- if (z == 0) Inf else remembered(privacy_epsilon, c(list(noise_multiplier = z), account))
  list(epsilon = spent, delta = delta, noise_multiplier = z, steps = steps,
       sample_rate = sample_rate, max_norm = max_norm, accountant = accountant,
       neighbours = neighbours)
}

# noise_multiplier() takes up to a second and privacy_epsilon() a good part
# of a small fit; their answers depend on public settings only, so they are
# kept for the session, keyed by the function and every argument's value.
calibration_cache <- new.env(parent = emptyenv())
remembered <- function(fun, args) {
  values <- vapply(args, function(a) if (is.character(a)) a else sprintf("%.17g", a), "")
  key <- paste(c(if (identical(fun, noise_multiplier)) "noise" else "epsilon", names(args), values),
               collapse = " ")
  if (is.null(calibration_cache[[key]])) calibration_cache[[key]] <- do.call(fun, args)
  calibration_cache[[key]]
}

# dp_sgd()'s clipped sums: the user's per-example gradients through the
# routine of clip_gradients() (the same bits; the bound was checked once),
# summed over the rows.  A row that is not finite counts as zero: clipping
# passes NaN rows through unclipped.
gradient_sums <- function(gradient) {
  function(max_norm) {
    max_norm <- as.double(max_norm)
    function(theta, rows) {
      d <- length(theta)
      if (!length(rows)) return(numeric(d))
      g <- gradient(theta, rows)
      shape <- dim(g)
      if (length(shape) != 2L || is.object(g) || !is.numeric(g) && !is.logical(g) ||
          shape[1L] != length(rows) || shape[2L] != d) {
        # no sizes in the message: the number of rows is the batch size
        stop("`gradient` must return a numeric matrix with one row per element of `rows` ",
             "and one column per element of `theta`", call. = FALSE)
      }
      if (!is.double(g)) storage.mode(g) <- "double"
      g <- .Call(`_Quorvantis_clip_gradients_cpp`, g, max_norm)
      total <- .colSums(g, shape[1L], d)
      if (all(is.finite(total))) return(total)
      g[!is.finite(.rowSums(g, shape[1L], d)), ] <- 0
      .colSums(g, shape[1L], d)
    }
  }
}

# A closure that moves theta along the noisy mean gradient g at step t.
optimizer_step <- function(optimizer, rate, d) {
  switch(optimizer,
    sgd = function(theta, g, t) theta - rate * g,
    momentum = {
      v <- numeric(d)
      function(theta, g, t) {
        v <<- 0.9 * v + g
        theta - rate * v
      }
    },
    adam = {
      m <- numeric(d)
      s <- numeric(d)
      function(theta, g, t) {
        m <<- 0.9 * m + 0.1 * g
        s <<- 0.999 * s + 0.001 * g * g
        theta - rate * (m / (1 - 0.9^t)) / (sqrt(s / (1 - 0.999^t)) + 1e-8)
      }
    })
}

# Counts steps on a text bar, opened once the fit has taken a second;
# bar(NULL) closes it.
progress_bar <- function(steps, show) {
  if (!show) return(function(t) invisible())
  start <- proc.time()[["elapsed"]]
  bar <- NULL
  function(t) {
    if (is.null(t)) {
      if (!is.null(bar)) close(bar)
    } else if (!is.null(bar)) {
      utils::setTxtProgressBar(bar, t)
    } else if (proc.time()[["elapsed"]] - start > 1) {
      bar <<- utils::txtProgressBar(0, steps, t, style = 3)
    }
    invisible()
  }
}

