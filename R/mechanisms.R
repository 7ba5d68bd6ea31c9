#' Release numbers with Laplace noise that is safe to publish
#'
#' Adds noise to each element of `x` so that releasing it is
#' \eqn{\epsilon}{epsilon}-differentially private for a query of L1
#' sensitivity `sensitivity`, by a mechanism built to survive the attacks on
#' floating-point noise: every output is an exact multiple of a power of two
#' `granularity`, and the noise is an integer multiple of it drawn exactly,
#' by integer arithmetic, from the operating system's cryptographic random
#' source.
#'
#' **The mechanism.** With grid step \eqn{g}{g} = `granularity`, each `x` is
#' rounded to the nearest multiple of \eqn{g}{g} (ties to even) and
#' \eqn{g Z}{g Z} is added, \eqn{Z}{Z} drawn from the discrete Laplace law
#' \eqn{P(Z = k) \propto \exp(-\lambda |k|)}{P(Z = k) proportional to exp(-lambda |k|)}
#' on the integers. Rounding can move two neighbouring inputs up to
#' \eqn{g}{g} further apart, so the sensitivity used is `sensitivity + g`,
#' and \eqn{\lambda = g \epsilon / (sensitivity + g)}{lambda = g epsilon / (sensitivity + g)}.
#' By default \eqn{g}{g} is the smallest power of two not below
#' `(sensitivity / epsilon) / 2^40`: the grid is far finer than the noise,
#' whose accuracy is that of continuous Laplace noise of scale
#' `sensitivity / epsilon`.
#'
#' **Sampling.** \eqn{Z}{Z} is drawn by the algorithm of Canonne, Kamath and
#' Steinke (2020, Algorithms 1 and 2): Bernoulli trials of
#' \eqn{\exp(-\gamma)}{exp(-gamma)} from uniform integers, a geometric
#' count, and a sign with negative zero rejected; no floating-point number
#' enters the random path. The scale \eqn{1/\lambda}{1/lambda} is replaced by
#' a rational \eqn{t/s}{t/s} with integers \eqn{t \le 2^{45}}{t <= 2^45} and
#' \eqn{s \le 2^{52}}{s <= 2^52}, rounded up, so the noise is never less
#' than asked for (at most a relative \eqn{2^{-42}}{2^-42} more, unless the
#' scale is below \eqn{2^{-8}}{2^-8} grid steps, where the noise is
#' negligible anyway). The uniform integers come from 53
#' random bits each, with rejection, so they are exactly uniform. A draw
#' whose geometric count reaches 64, an event of probability below
#' \eqn{e^{-64} < 2^{-92}}{e^-64 < 2^-92}, is redrawn to keep every integer
#' exact in double precision; this changes no outcome's probability by more
#' than a relative \eqn{2^{-92}}{2^-92} and removes only outcomes of
#' probability below \eqn{2^{-92}}{2^-92}.
#'
#' **Randomness.** Bytes are read in blocks from `/dev/urandom` (or, where
#' that does not exist, from `openssl::rand_bytes()` if the openssl package
#' is installed). R's generator is never used: [set.seed()] has no effect
#' and `.Random.seed` is left as it was.
#'
#' **The guarantee.** Each element is released with
#' \eqn{\epsilon}{epsilon}-differential privacy (pure, \eqn{\delta = 0}{delta = 0})
#' when changing one record moves that element by at most `sensitivity`.
#' Releasing several elements, or calling again, composes by adding the
#' epsilons (basic composition); for example `privacy_epsilon(1 / epsilon, k,
#' 0, mechanism = "laplace")` gives `k * epsilon` for `k` releases of unit
#' sensitivity. It protects against what the output's bits could reveal
#' about the input (the floating-point attack of Mironov, 2012) and against
#' an adversary who can predict R's generator. It does not hide the time a
#' call takes, and it does not make `x` itself more precise than the grid:
#' values finer than `granularity` are rounded first.
#'
#' Use it to publish results computed from real data. Use [rlaplace()] for
#' simulation and research, where reproducibility under [set.seed()] matters.
#'
#' @param x A numeric vector of finite values: the true answers.
#' @param sensitivity The L1 sensitivity of each element, a single finite
#'   number `> 0`.
#' @param epsilon The privacy budget spent by each element, a single finite
#'   number `>= 2^-40` (below that the grid's own rounding would call for
#'   more noise steps than double precision counts exactly).
#' @param granularity `NULL` for the default grid, or a power of two not
#'   below `(sensitivity / epsilon) / 2^42`.
#' @return A double vector like `x` (names and dim kept), every element a
#'   multiple of the granularity.
#' @references
#' Mironov, I. (2012). On significance of the least significant bits for
#' differential privacy. *Proceedings of the 2012 ACM Conference on Computer
#' and Communications Security*, 650--661. \doi{10.1145/2382196.2382264}
#'
#' Canonne, C., Kamath, G. and Steinke, T. (2020). The discrete Gaussian for
#' differential privacy. *NeurIPS 2020*. arXiv:2004.00010.
#' @seealso [rlaplace()] for seeded noise; [privacy_epsilon()] for budgets.
#' @examples
#' # a count and a sum (values clipped to [0, 1]), each with budget 0.5
#' counts <- c(patients = 120, smokers = 37)
#' laplace_mechanism(counts, sensitivity = 1, epsilon = 0.5)
#'
#' # on a coarse grid every output is a multiple of 1/4
#' laplace_mechanism(c(3.14159, 2.71828), 1, 1, granularity = 0.25)
#' @export
laplace_mechanism <- function(x, sensitivity, epsilon, granularity = NULL) {
  check_values(x, "x", "a numeric vector of finite values")
  check_number(sensitivity, "sensitivity", "a single finite number > 0", function(v) is.finite(v) && v > 0)
  check_number(epsilon, "epsilon", "a single finite number >= 2^-40", function(v) is.finite(v) && v >= 2^-40)
  noise_scale <- sensitivity / epsilon
  if (!is.finite(noise_scale * 2)) {
    arg_error("sensitivity", sprintf("small enough that sensitivity / epsilon is finite (epsilon = %s)", format(epsilon)), sensitivity)
  }
  if (is.null(granularity)) {
    # the smallest power of two not below the target, whatever log2's rounding
    target <- max(noise_scale / 2^40, 2^-1074)
    granularity <- 2^ceiling(log2(target))
    if (granularity < target) granularity <- granularity * 2
    if (granularity / 2 >= target) granularity <- granularity / 2
  } else {
    check_number(granularity, "granularity", "a power of two >= (sensitivity / epsilon) / 2^42",
                 function(v) is_power_of_two(v) && v >= noise_scale / 2^42)
  }
  g <- granularity
  # the scale of Z, (sensitivity + g) / (g epsilon), as t / s with integers,
  # rounded up: the noise can only grow
  scale_z <- (sensitivity / g + 1) / epsilon * (1 + 2^-50)
  stopifnot(scale_z <= 2^45)  # guaranteed by the limits on epsilon and the grid
  s <- 2^min(52, max(0, 44 - ceiling(log2(scale_z))))
  t <- ceiling(scale_z * s)
  out <- round_to_grid(as.double(x), g) + g * discrete_laplace(length(x), t, s)
  attributes(out) <- attributes(x)
  out
}

is_power_of_two <- function(v) is.finite(v) && v > 0 && identical(2^round(log2(v)), v)

# x rounded to the nearest multiple of g (a power of two): x / g is exact,
# and a value of 2^53 grid steps or more is already on the grid.
round_to_grid <- function(x, g) {
  small <- abs(x) < 2^53 * g
  x[small] <- round(x[small] / g) * g
  x
}

# n draws of Z with P(Z = k) proportional to exp(-|k| s / t), for integers
# 1 <= s, t <= 2^44 (Canonne, Kamath and Steinke 2020, Algorithm 2), all
# draws advancing together.  `bytes(n)` gives n random bytes.
discrete_laplace <- function(n, t, s, bytes = secure_bytes) {
  z <- numeric(n)
  todo <- seq_len(n)
  while (length(todo)) {
    m <- length(todo)
    u <- uniform_below(rep(t, m), bytes)
    keep <- bernoulli_exp(u, rep(t, m), bytes) == 1
    v <- numeric(m)
    going <- keep
    while (any(going)) {
      going[going] <- bernoulli_exp(rep(1, sum(going)), rep(1, sum(going)), bytes) == 1
      v[going] <- v[going] + 1
      going <- going & v < 64
    }
    y <- floor((u + t * v) / s)
    negative <- uniform_below(rep(2, m), bytes) == 1
    done <- keep & v < 64 & !(negative & y == 0)
    z[todo[done]] <- ifelse(negative[done], -y[done], y[done])
    todo <- todo[!done]
  }
  z
}

# Bernoulli(exp(-num / den)) for integers num, den with num <= den or
# num = den = 1 (Canonne, Kamath and Steinke 2020, Algorithm 1, for
# gamma in [0, 1]): count the successes of Bernoulli(gamma / k), k = 1, 2,
# ..., up to the first failure; 1 when that k is odd.
bernoulli_exp <- function(num, den, bytes) {
  k <- rep(1, length(num))
  going <- rep(TRUE, length(num))
  while (any(going)) {
    i <- which(going)
    success <- uniform_below(den[i] * k[i], bytes) < num[i]
    going[i[!success]] <- FALSE
    k[i[success]] <- k[i[success]] + 1
  }
  as.numeric(k %% 2 == 1)
}

# Uniform integers in [0, m) for integer m <= 2^53, from 53 random bits each
# (7 bytes, top 3 bits dropped), redrawn when they fall in the last partial
# block of m, so that every value is exactly equally likely.
uniform_below <- function(m, bytes) {
  out <- numeric(length(m))
  todo <- seq_along(m)
  weights <- c(256^(0:5), 2^48)
  while (length(todo)) {
    b <- matrix(as.integer(bytes(7L * length(todo))), 7L)
    b[7L, ] <- b[7L, ] %% 32L
    v <- colSums(b * weights)
    limit <- floor(2^53 / m[todo]) * m[todo]
    ok <- v < limit
    out[todo[ok]] <- exact_mod(v[ok], m[todo[ok]])
    todo <- todo[!ok]
  }
  out
}

# v mod m for integers below 2^53: the quotient's rounding is repaired, and
# every product and difference is exact.
exact_mod <- function(v, m) {
  r <- v - floor(v / m) * m
  r <- ifelse(r < 0, r + m, r)
  ifelse(r >= m, r - m, r)
}

# Random bytes from the operating system's cryptographic generator.
secure_bytes <- function(n) {
  if (file.exists("/dev/urandom")) {
    con <- file("/dev/urandom", "rb", raw = TRUE)
    on.exit(close(con))
    out <- readBin(con, "raw", n)
    if (length(out) == n) return(out)
  }
  if (requireNamespace("openssl", quietly = TRUE)) return(openssl::rand_bytes(n))
  stop("no cryptographic random source: /dev/urandom is missing and the openssl package is not installed",
       call. = FALSE)
}
