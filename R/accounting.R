#' Laplace scale for a private sum of clipped rows
#'
#' The per-coordinate scale of Laplace noise that makes the sum of rows
#' clipped to L2 norm `max_norm` differentially private, spread over `steps`
#' releases by basic composition.
#'
#' Adding or removing one row (the neighbouring relation used here) changes
#' the sum of rows clipped by [clip_gradients()] by one vector of L2 norm at
#' most `max_norm`, hence of L1 norm at most `sqrt(d) * max_norm` in `d`
#' coordinates. Laplace noise of scale `sqrt(d) * max_norm / eps_step` on
#' every coordinate then gives `eps_step`-differential privacy for one
#' release, and `steps` releases (for example the steps of full-batch
#' gradient descent) cost `steps * eps_step` in total. With
#' `eps_step = epsilon / steps` this function returns
#' `sqrt(d) * max_norm * steps / epsilon`.
#'
#' This is pure \eqn{\epsilon}{epsilon}-DP accounting with no subsampling
#' amplification and no advanced composition. [privacy_epsilon()] and
#' [noise_multiplier()] account by Rényi differential privacy instead: with
#' `mechanism = "laplace"` and `delta = 0` they give this same budget
#' (`noise_multiplier` is then `steps / epsilon`, and this scale is that
#' times `sqrt(d) * max_norm`); with `delta > 0`, or Gaussian noise, or
#' subsampled batches, they give less noise for the same budget. Replacing one row instead of adding or
#' removing one doubles the sensitivity: pass `2 * max_norm` for that
#' relation. Dividing the noisy sum by a fixed, public number of rows is
#' post-processing and costs nothing.
#'
#' @param max_norm The clipping bound `C`, a single number `> 0`.
#' @param d The number of coordinates (columns), a single whole number `>= 1`.
#' @param epsilon The total privacy budget, a single number `> 0`.
#' @param steps The number of noisy releases that share the budget, a single
#'   whole number `>= 1`.
#' @return The Laplace scale per coordinate per release.
#' @examples
#' # 10 coordinates, rows clipped to norm 1, budget 1 over 20 steps
#' b <- laplace_sum_scale(max_norm = 1, d = 10, epsilon = 1, steps = 20)
#' b
#' g <- clip_gradients(matrix(rnorm(50 * 10), 50), 1)
#' noisy_sum <- colSums(g) + rlaplace(10, scale = b)
#' @export
laplace_sum_scale <- function(max_norm, d, epsilon, steps = 1) {
  check_number(max_norm, "max_norm", "a single finite number > 0", function(v) is.finite(v) && v > 0)
  check_whole(d, "d", "a single whole number >= 1", lower = 1, upper = .Machine$double.xmax)
  check_number(epsilon, "epsilon", "a single finite number > 0", function(v) is.finite(v) && v > 0)
  check_whole(steps, "steps", "a single whole number >= 1", lower = 1, upper = .Machine$double.xmax)
  sqrt(d) * max_norm * steps / epsilon
}

#' Privacy accounting for noisy sums of clipped rows
#'
#' `privacy_epsilon()` gives the \eqn{\epsilon}{epsilon} spent, at a given
#' \eqn{\delta}{delta}, by `steps` releases of a noisy sum of rows clipped
#' with [clip_gradients()], each step summing either every row or a Poisson
#' sample of them. `noise_multiplier()` goes the other way: the smallest
#' noise for a target budget.
#'
#' **Adjacency and sensitivity.** Two data sets are neighbours when one is
#' the other with one row added or removed. Clipping every row to L2 norm
#' `C` bounds the change of the sum by one clipped row: L2 sensitivity `C`,
#' and L1 sensitivity `sqrt(d) * C` in `d` coordinates. The noise is given
#' relative to that sensitivity:
#' * `"gaussian"`: independent normal noise of standard deviation
#'   `noise_multiplier * C` on every coordinate (draw it with
#'   `rnorm(d, sd = noise_multiplier * C)`);
#' * `"laplace"`: Laplace noise of scale `noise_multiplier * sqrt(d) * C` on
#'   every coordinate (draw it with [rlaplace()]).
#'
#' **Subsampling.** With `sample_rate = q < 1` each step sums a Poisson
#' sample: every row is taken independently with probability `q` (divide by
#' the expected batch size `q * n`, a public number, not by the sample's own
#' size). This amplifies privacy for the Gaussian mechanism. It is not
#' accounted for Laplace noise, which is refused with `q < 1`.
#'
#' **Method.** The accountant works with Rényi differential privacy (RDP):
#' for each order \eqn{\alpha}{alpha} it adds the steps' RDP and converts the
#' total to \eqn{(\epsilon, \delta)}{(epsilon, delta)}, keeping the best
#' order. Orders 1.1 to 10.9 in steps of 0.1 and every integer from 2 to
#' 256 are searched. The RDP of one step is
#' * Gaussian, full batch: \eqn{\alpha / (2\sigma^2)}{alpha / (2 sigma^2)};
#' * Gaussian, Poisson sample: the sampled Gaussian mechanism's exact RDP
#'   (Mironov, Talwar and Zhang, 2019), as a finite sum at integer orders and
#'   by its two convergent series at fractional ones, all in log space;
#' * Laplace, full batch: Mironov's (2017) closed form for scale `b`.
#'
#' `conversion = "classic"` converts by
#' \eqn{\epsilon = RDP(\alpha) + \log(1/\delta) / (\alpha - 1)}{epsilon = RDP(alpha) + log(1/delta) / (alpha - 1)}
#' (Mironov, 2017), as published tables do; `"tight"` (the default) by
#' \eqn{RDP(\alpha) + \log((\alpha - 1)/\alpha) - (\log \delta + \log \alpha) / (\alpha - 1)}{RDP(alpha) + log((alpha - 1)/alpha) - (log(delta) + log(alpha)) / (alpha - 1)}
#' (Balle et al., 2020; Canonne, Kamath and Steinke, 2020), which is never
#' larger. For Laplace noise the pure bound `steps / noise_multiplier` (basic
#' composition, what [laplace_sum_scale()] uses) also holds and the smaller
#' of the two is reported; with `delta = 0` it is the answer. Gaussian noise
#' has no finite \eqn{\epsilon}{epsilon} at `delta = 0`.
#'
#' @param noise_multiplier The noise over the sensitivity (see Details), a
#'   single finite number `> 0`.
#' @param steps The number of noisy releases, a single whole number `>= 1`.
#' @param delta A single number in `[0, 1)`.
#' @param epsilon The target budget, a single finite number `> 0`.
#' @param sample_rate The Poisson sampling rate `q`, a single number in
#'   `(0, 1]`; 1 is full batch.
#' @param mechanism `"gaussian"` or `"laplace"`.
#' @param conversion `"tight"` or `"classic"`.
#' @return `privacy_epsilon()`: the \eqn{\epsilon}{epsilon} spent.
#'   `noise_multiplier()`: the noise multiplier, whose
#'   \eqn{\epsilon}{epsilon} is at most the target and within 1% of it.
#' @references
#' Mironov, I. (2017). Rényi differential privacy. *IEEE 30th Computer
#' Security Foundations Symposium*, 263--275. \doi{10.1109/CSF.2017.11}
#'
#' Mironov, I., Talwar, K. and Zhang, L. (2019). Rényi differential privacy
#' of the sampled Gaussian mechanism. arXiv:1908.10530.
#'
#' Balle, B., Barthe, G., Gaboardi, M., Hsu, J. and Sato, T. (2020).
#' Hypothesis testing interpretations and Rényi differential privacy.
#' *AISTATS 2020*, 2496--2506.
#'
#' Canonne, C., Kamath, G. and Steinke, T. (2020). The discrete Gaussian
#' for differential privacy. *NeurIPS 2020*. arXiv:2004.00010.
#' @seealso [laplace_sum_scale()] for basic composition; [clip_gradients()];
#'   [laplace_mechanism()] for noise safe to release.
#' @examples
#' # DP-SGD on 60000 rows, batches of 256, 60 epochs, noise multiplier 1.12
#' privacy_epsilon(1.12, steps = 14062, delta = 1e-5, sample_rate = 256 / 60000,
#'                 conversion = "classic")
#'
#' # the Gaussian noise for a budget of (1, 1e-5) over 25 full-batch steps,
#' # against Laplace noise with basic composition (in units of C, d = 10)
#' noise_multiplier(1, delta = 1e-5, steps = 25)
#' laplace_sum_scale(max_norm = 1, d = 10, epsilon = 1, steps = 25)
#' @export
privacy_epsilon <- function(noise_multiplier, steps, delta, sample_rate = 1,
                            mechanism = c("gaussian", "laplace"),
                            conversion = c("tight", "classic")) {
  mechanism <- match.arg(mechanism)
  conversion <- match.arg(conversion)
  check_accounting(noise_multiplier, "noise_multiplier", steps, delta, sample_rate, mechanism)
  epsilon_of(noise_multiplier, steps, delta, sample_rate, mechanism, conversion)
}

#' @rdname privacy_epsilon
#' @export
noise_multiplier <- function(epsilon, delta, steps, sample_rate = 1,
                             mechanism = c("gaussian", "laplace"),
                             conversion = c("tight", "classic")) {
  mechanism <- match.arg(mechanism)
  conversion <- match.arg(conversion)
  check_accounting(epsilon, "epsilon", steps, delta, sample_rate, mechanism)
  if (mechanism == "gaussian" && delta == 0) {
    arg_error("delta", "> 0 for Gaussian noise", delta)
  }
  eps <- function(sigma) epsilon_of(sigma, steps, delta, sample_rate, mechanism, conversion)
  # epsilon falls as the noise grows: bracket the target, then bisect on the
  # log scale until the noise's epsilon is within 1% below it; each point is
  # accounted once
  hi <- 1
  eps_hi <- eps(hi)
  while (eps_hi > epsilon) {
    hi <- hi * 2
    eps_hi <- eps(hi)
  }
  lo <- hi / 2
  while (eps(lo) <= epsilon && lo > 1e-8) lo <- lo / 2
  for (i in seq_len(200)) {
    if (eps_hi >= 0.99 * epsilon) break
    mid <- sqrt(lo * hi)
    eps_mid <- eps(mid)
    if (eps_mid > epsilon) {
      lo <- mid
    } else {
      hi <- mid
      eps_hi <- eps_mid
    }
  }
  hi
}

# The orders searched: fractional orders below 11, then every integer.
rdp_orders <- c(1 + setdiff(1:99, seq(10, 90, by = 10)) / 10, 2:256)

epsilon_of <- function(sigma, steps, delta, q, mechanism, conversion) {
  a <- rdp_orders
  rdp <- steps * switch(mechanism,
    gaussian = if (q == 1) a / (2 * sigma^2) else rdp_sampled_gaussian(q, sigma, a),
    laplace = rdp_laplace(sigma, a))
  pure <- if (mechanism == "laplace") steps / sigma else Inf
  if (delta == 0) return(pure)
  eps <- switch(conversion,
    classic = rdp + log(1 / delta) / (a - 1),
    tight = rdp + log1p(-1 / a) - (log(delta) + log(a)) / (a - 1))
  max(0, min(pure, eps))
}

log_sum_exp <- function(x) {
  m <- max(x)
  if (!is.finite(m)) return(m)
  m + log(sum(exp(x - m)))
}

# Laplace of scale b over the L1 sensitivity (Mironov 2017, Proposition 6).
rdp_laplace <- function(b, a) {
  vapply(a, function(alpha) {
    log_sum_exp(c(log(alpha / (2 * alpha - 1)) + (alpha - 1) / b,
                  log((alpha - 1) / (2 * alpha - 1)) - alpha / b)) / (alpha - 1)
  }, 0)
}

# Poisson-subsampled Gaussian, sensitivity 1, noise sigma (Mironov, Talwar
# and Zhang 2019): log A_alpha / (alpha - 1), where A_alpha is the alpha-th
# moment of the privacy loss's likelihood ratio.
rdp_sampled_gaussian <- function(q, sigma, a) {
  vapply(a, function(alpha) {
    log_a <- if (alpha == round(alpha)) log_a_integer(q, sigma, alpha) else log_a_fraction(q, sigma, alpha)
    log_a / (alpha - 1)
  }, 0)
}

# The finite binomial sum at an integer order.
log_a_integer <- function(q, sigma, alpha) {
  k <- 0:alpha
  log_sum_exp(lchoose(alpha, k) + k * log(q) + (alpha - k) * log1p(-q) + (k^2 - k) / (2 * sigma^2))
}

# The two series at a fractional order.  Their terms alternate in sign once
# k passes alpha and fall off like a Gaussian in k; the sum is taken over
# more and more terms until the last ones are negligible.
log_a_fraction <- function(q, sigma, alpha) {
  z0 <- sigma^2 * log(1 / q - 1) + 0.5
  # log(erfc(x) / 2) = log(pnorm(-x sqrt(2)))
  log_half_erfc <- function(x) stats::pnorm(-x * sqrt(2), log.p = TRUE)
  n <- ceiling(alpha) + 64
  repeat {
    k <- 0:n
    j <- alpha - k
    coef <- lchoose(alpha, k)
    t0 <- coef + k * log(q) + j * log1p(-q) + (k^2 - k) / (2 * sigma^2) +
      log_half_erfc((k - z0) / (sqrt(2) * sigma))
    t1 <- coef + j * log(q) + k * log1p(-q) + (j^2 - j) / (2 * sigma^2) +
      log_half_erfc((z0 - j) / (sqrt(2) * sigma))
    logs <- c(t0, t1)
    m <- max(logs)
    if (max(t0[n + 1], t1[n + 1]) < m - 40 || n > 1e6) break
    n <- 2 * n
  }
  s <- sign(choose(alpha, k))
  m + log(sum(c(s, s) * exp(logs - m)))
}
