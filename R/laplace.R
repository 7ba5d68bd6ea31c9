#' The Laplace distribution
#'
#' Density, distribution function, quantile function and random generation
#' for the Laplace (double exponential) distribution with location `location`
#' and scale `scale`, whose density is
#' \deqn{f(x) = \frac{1}{2b} \exp\left(-\frac{|x - \mu|}{b}\right)}{f(x) = exp(-|x - mu| / b) / (2 b)}
#' for \eqn{\mu}{mu} = `location` and \eqn{b} = `scale`. Its variance is
#' \eqn{2 b^2}{2 b^2}.
#'
#' The functions follow base R's conventions (see [stats::dnorm()]): they are
#' vectorised over their arguments, which are recycled to the length of the
#' longest; `log`/`log.p` give results on the log scale; `lower.tail = FALSE`
#' gives upper-tail probabilities \eqn{P[X > x]}. Both tails are computed
#' without cancellation (the upper tail 40 scales out is about `2e-18`, not
#' 0), and `qlaplace()` inverts `plaplace()` accurately in either tail and on
#' the log scale. Probabilities outside \eqn{[0, 1]} give `NaN` with a
#' warning, as in base R; `NA` in `x`, `q` or `p` gives `NA`.
#'
#' Unlike base R, invalid parameters are errors rather than `NaN`: `scale`
#' must be finite and `>= 0` and `location` finite, neither `NA`, and both
#' plain numbers (a classed object such as bit64's `integer64` is refused,
#' since its own arithmetic could truncate them). Noise drawn for a privacy
#' budget must never be silently wrong. `scale = 0` is allowed and gives the
#' point mass at `location` (no noise). An empty `location` or `scale` gives
#' `numeric(0)` from `d`, `p` and `q`, as in base R, but is an error in
#' `rlaplace()`, where base R returns `NA` with a warning: there is no
#' parameter to draw with, and `NA` noise is no noise.
#'
#' @section Random generation:
#' `rlaplace()` draws through the package's compiled sampler by the textbook
#' inverse transform: for each draw one uniform \eqn{u} on \eqn{(-1/2, 1/2)}
#' is taken from R's own generator, exactly as `runif(1, -0.5, 0.5)` would,
#' and turned into \eqn{-b\,\mathrm{sign}(u) \log(1 - 2|u|)}{-b sign(u) log(1 - 2|u|)}.
#' So [set.seed()] reproduces the draws, [RNGkind()] chooses the generator,
#' exactly `n` uniforms of R's stream are consumed, and the stream goes on
#' from there. For a single `scale` the result is the sampler's output to the
#' bit (plus `location`); a vector of scales multiplies unit draws, which
#' gives the same values.
#'
#' **Not for releasing real private data as is.** The draws come from R's
#' seedable, non-cryptographic generator, by a floating-point inverse
#' transform. That is right for simulation and reproducible research, but it
#' is not hardened against the known attacks on floating-point
#' implementations of the Laplace mechanism (Mironov, 2012), whose output
#' bits can reveal the value that was noised, nor against an adversary who
#' can predict the generator's state. To publish noisy values computed from
#' real data, use [laplace_mechanism()].
#'
#' @references Mironov, I. (2012). On significance of the least significant
#'   bits for differential privacy. *Proceedings of the 2012 ACM Conference
#'   on Computer and Communications Security*, 650--661.
#'   \doi{10.1145/2382196.2382264}
#'
#' @param x,q Vector of quantiles.
#' @param p Vector of probabilities.
#' @param n Number of observations. If `length(n) > 1`, the length is taken
#'   to be the number required, as in [stats::rnorm()]. Otherwise a whole
#'   number `>= 0` and `< 2^31`.
#' @param location Vector of locations (finite).
#' @param scale Vector of scales (finite, `>= 0`).
#' @param log,log.p Logical: are densities or probabilities given as logs?
#' @param lower.tail Logical: if `TRUE` (default) probabilities are
#'   \eqn{P[X \le x]}, otherwise \eqn{P[X > x]}.
#' @return `dlaplace()` gives the density, `plaplace()` the distribution
#'   function, `qlaplace()` the quantile function and `rlaplace()` random
#'   deviates, all as double vectors. The length of the result is `n` for
#'   `rlaplace()`, and the length of the longest argument otherwise (0 if any
#'   is empty). The first argument's `dim`, `dimnames` and `names` are kept
#'   when it is the longest.
#' @seealso [clip_gradients()]; [laplace_sum_scale()] and [noise_multiplier()]
#'   for the scale that gives a privacy budget; [laplace_mechanism()] for
#'   noise safe to release.
#' @examples
#' dlaplace(c(-1, 0, 1), scale = 2)
#' plaplace(40, lower.tail = FALSE)      # 2.1e-18, not 0
#' plaplace(1000, log.p = TRUE, lower.tail = FALSE)
#' qlaplace(plaplace(c(-3, 0.5, 3), 1, 2), 1, 2)
#'
#' set.seed(42)
#' x <- rlaplace(5, scale = 0.5)
#' set.seed(42)
#' identical(x, rlaplace(5, scale = 0.5))   # reproducible
#'
#' # the same draws as the inverse transform of runif(n, -0.5, 0.5)
#' set.seed(1)
#' u <- runif(3, -0.5, 0.5)
#' set.seed(1)
#' all.equal(rlaplace(3), -sign(u) * log(1 - 2 * abs(u)))
#' @name Laplace
NULL

#' @rdname Laplace
#' @export
dlaplace <- function(x, location = 0, scale = 1, log = FALSE) {
  a <- dpq_args(x, "x", location, scale, log = log)
  if (a$n == 0L) return(numeric(0))
  n <- a$n
  x <- a$x
  location <- a$location
  scale <- a$scale
  z <- abs(x - location) / scale
  # log(2 b) without forming 2 b, which overflows for b above DBL_MAX / 2
  log_2b <- ifelse(scale <= .Machine$double.xmax / 2, base::log(2 * scale), base::log(scale) + log(2))
  if (log) {
    out <- -z - log_2b
  } else {
    # exp(-z) / 2 / b, halved first (exact) so b near DBL_MIN cannot overflow
    # it; where exp(-z) is subnormal, from the log form instead
    out <- 0.5 * exp(-z) / scale
    far <- !is.na(z) & z > 708
    if (any(far)) {
      out <- rep_len(out, n)
      far <- rep_len(far, n)
      out[far] <- exp(-rep_len(z, n)[far] - rep_len(log_2b, n)[far])
    }
  }
  point <- scale == 0
  if (any(point)) {
    # the point mass: infinite density at the location, none elsewhere; NA
    # and NaN in x stay as they are
    x <- rep_len(x, n)
    point <- rep_len(point, n) & !is.na(x)
    hit <- x == rep_len(location, n)
    out <- rep_len(out, n)
    out[point] <- ifelse(hit[point], Inf, if (log) -Inf else 0)
  }
  keep_shape(out, a$shape, n)
}

#' @rdname Laplace
#' @export
plaplace <- function(q, location = 0, scale = 1, lower.tail = TRUE, log.p = FALSE) {
  a <- dpq_args(q, "q", location, scale, lower.tail = lower.tail, log.p = log.p)
  if (a$n == 0L) return(numeric(0))
  n <- a$n
  q <- a$x
  location <- a$location
  w <- (q - location) / a$scale
  point <- a$scale == 0
  if (any(point)) {
    # point mass: P[X <= q] jumps to 1 at the location
    q <- rep_len(q, n)
    w <- rep_len(w, n)
    at <- rep_len(point, n) & !is.na(q)
    w[at] <- ifelse(q[at] >= rep_len(location, n)[at], Inf, -Inf)
  }
  if (!lower.tail) w <- -w
  # With e = exp(-|w|) / 2, P[X <= q] is e below the location and 1 - e
  # above; the small side is never formed as 1 - something.
  e <- 0.5 * exp(-abs(w))
  below <- !is.na(w) & w < 0
  out <- if (log.p) log1p(-e) else 1 - e
  out[below] <- if (log.p) w[below] - log(2) else e[below]
  keep_shape(out, a$shape, n)
}

#' @rdname Laplace
#' @export
qlaplace <- function(p, location = 0, scale = 1, lower.tail = TRUE, log.p = FALSE) {
  a <- dpq_args(p, "p", location, scale, lower.tail = lower.tail, log.p = log.p)
  if (a$n == 0L) return(numeric(0))
  n <- a$n
  p <- a$x
  bad <- !is.na(p) & (if (log.p) p > 0 else p < 0 | p > 1)
  if (any(bad)) {
    warning("NaNs produced", call. = FALSE)
    p[bad] <- NaN
  }
  # Deviation, in scales, of the lower-tail quantile: log(2 p) in the lower
  # half, -log(2 (1 - p)) in the upper.  1 - p is exact for p >= 1/2; on the
  # log scale it is -expm1(log p), and log(2) is added in two parts, so that
  # near the median, where the sum cancels, the first addition is exact.
  if (log.p) {
    lower <- !is.na(p) & p < -log(2)
    dev <- -add_log2(log(-expm1(p)))
    dev[lower] <- add_log2(p[lower])
  } else {
    lower <- !is.na(p) & p < 0.5
    dev <- -log(2 * (1 - p))
    dev[lower] <- log(2 * p[lower])
  }
  if (!lower.tail) dev <- -dev
  out <- a$location + a$scale * dev
  inf <- is.infinite(dev)
  if (any(inf)) {
    # p of 0 or 1: the infinite quantile, whatever the scale (also 0)
    out <- rep_len(out, n)
    inf <- rep_len(inf, n)
    out[inf] <- rep_len(dev, n)[inf]
  }
  keep_shape(out, a$shape, n)
}

#' @rdname Laplace
#' @export
rlaplace <- function(n, location = 0, scale = 1) {
  if (length(n) > 1L) {
    if (length(n) >= 2^31) arg_error("n", "a vector shorter than 2^31 when its length is used", n)
    n <- length(n)
  } else {
    check_whole(n, "n", "a single whole number >= 0 and < 2^31 (or a vector whose length is used)",
                upper = 2^31 - 1)
  }
  check_location(location, empty_ok = FALSE)
  check_scale(scale, empty_ok = FALSE)
  n <- as.integer(n)
  if (length(scale) == 1L) {
    out <- .Call(`_Quorvantis_rlaplace_cpp`, n, as.double(scale))
  } else {
    out <- .Call(`_Quorvantis_rlaplace_cpp`, n, 1) * rep_len(as.double(scale), n)
  }
  # adding a zero location would turn the sampler's -0 into +0
  if (length(location) != 1L) {
    out <- out + rep_len(location, n)
  } else if (location != 0) {
    out <- out + location
  }
  out
}

# x + log(2), with log(2) = ln2_hi + ln2_lo and ln2_hi short enough that
# x + ln2_hi is exact for x near -log(2).
ln2_hi <- 6.93147180369123816490e-01
ln2_lo <- 1.90821492927058770002e-10
add_log2 <- function(x) (x + ln2_hi) + ln2_lo

# Checks the arguments that d, p and q share (the flags come named in ...),
# and recycles them silently to the longest length, as base R does (R's
# arithmetic would warn when a length does not divide the longest).  `shape`
# is the first argument as given, whose dim or names the result takes.
dpq_args <- function(x, name, location, scale, ...) {
  check_numeric(x, name)
  check_location(location)
  check_scale(scale)
  flags <- list(...)
  for (flag in names(flags)) check_flag(flags[[flag]], flag)
  n <- common_length(x, location, scale)
  list(n = n, shape = x, x = recycle(x, n), location = recycle(location, n),
       scale = recycle(scale, n))
}

common_length <- function(...) {
  lens <- lengths(list(...))
  if (any(lens == 0L)) 0L else max(lens)
}

recycle <- function(x, n) if (length(x) == 1L || length(x) == n) x else rep_len(x, n)

# Recycled results take the first argument's shape when it sets the length.
keep_shape <- function(out, x, n) {
  out <- rep_len(out, n)
  if (length(x) == n) {
    if (!is.null(dim(x))) {
      dim(out) <- dim(x)
      dimnames(out) <- dimnames(x)
    } else if (!is.null(names(x))) {
      names(out) <- names(x)
    }
  }
  out
}
