# Counts, sums, means, variances and standard deviations.

#' Private counts, sums, means, variances and standard deviations
#'
#' `dp_mean(x, bounds = c(0, 100), epsilon = 1)` releases the mean of `x`
#' with differential privacy; `by = group` releases one per level of a
#' factor. The others are called the same way. Each returns a
#' [`"dp_release"`][dp_release]: print it, or take [coef()] and [confint()].
#'
#' **Data.** Values outside `bounds` are clamped to them; the bounds are
#' public and never read from the data. The rule for `NA` (and `NaN`):
#' under add/remove, or with `by`, a missing value is left out, as if its
#' row were absent; under replace-one without `by`, `n = length(x)` is
#' public and a missing value counts as the midpoint of the bounds. A row
#' whose `by` is `NA` is left out. `dp_count()` counts the elements of `x`,
#' missing or not. Empty data are released the same way (the estimate is
#' then noise, or under replace-one with `n = 0` an `NA` without any noise,
#' since `n` is public there).
#'
#' **Mechanisms and sensitivities** (\eqn{w = u - l}{w = u - l}, \eqn{m}{m}
#' the midpoint of the bounds):
#' * `dp_count()`: the count plus noise of sensitivity 1. Under replace-one
#'   without `by` the count is public and returned as it is.
#' * `dp_sum()`: under add/remove the sum plus noise of sensitivity
#'   \eqn{\max(|l|, |u|)}{max(|l|, |u|)}; under replace-one
#'   \eqn{n m + \sum (x_i - m)}{n m + sum(x - m)} with sensitivity \eqn{w}{w}.
#' * `dp_mean()`: under replace-one (`n` public) the centred sum of
#'   sensitivity \eqn{w}{w} over `n`, whose error is the floor
#'   \eqn{\sqrt{2} w / (n \epsilon)}{sqrt(2) w / (n epsilon)} with Laplace
#'   noise. Under add/remove a noisy count (sensitivity 1) and a noisy
#'   centred sum \eqn{\sum (x_i - m)}{sum(x - m)} (sensitivity \eqn{w/2}{w/2}),
#'   the estimate \eqn{m + \tilde S / \tilde n}{m + S~ / n~}. The share of the
#'   budget spent on the count is the one that minimises the error on
#'   average over the mean's position in the bounds: \eqn{1 / (1 + 3^{1/3})
#'   = 0.41}{1 / (1 + 3^(1/3)) = 0.41} of epsilon for Laplace noise, 0.37 of
#'   \eqn{\rho}{rho} for Gaussian noise. Its error is then below the
#'   replace-one floor when the mean lies near the middle of the bounds, and
#'   at most 1.49 times it when the mean sits at a bound (`bench/statistics.md`
#'   measures it). Beside them, in the same mechanism, goes
#'   \eqn{R = \sum (u - x_i)(x_i - l)}{R = sum((u - x)(x - l))}, for the
#'   interval (see below): a row's share of \eqn{R}{R} vanishes at the bounds,
#'   where the sum's and the count's peak, so that \eqn{R}{R} takes a weight
#'   that costs the estimate nothing (with \eqn{t = |x - m| / (w/2)}{t = |x -
#'   m| / (w/2)}, a row's Laplace loss \eqn{r + (1 - r) t + a (1 - t^2)}{r +
#'   (1 - r) t + a (1 - t^2)} stays within the budget up to \eqn{a = (1 -
#'   r)/2}{a = (1 - r)/2}; under replace-one \eqn{a = 1/4}{a = 1/4}).
#' * `dp_var()`: a noisy count (under add/remove), centred sum and centred
#'   sum of squares \eqn{Q}{Q} combined as \eqn{(\tilde Q - \tilde S^2 /
#'   \tilde n) / (\tilde n - 1)}{(Q~ - S~^2 / n~) / (n~ - 1)}: under add/remove
#'   of sensitivities 1, \eqn{w/2}{w/2} and \eqn{w^2/4}{w^2/4} at shares 0.2,
#'   0.35 and 0.45 of the budget; under replace-one, where a changed row moves
#'   the sum by \eqn{p \le w}{p <= w} and \eqn{Q}{Q} by \eqn{p q}{p q} with
#'   \eqn{p + q \le w}{p + q <= w}, released together at weights that keep
#'   that loss within 0.85 of the budget (with Laplace noise the noise sd is
#'   then 0.88 times that of the sample variance released with sensitivity
#'   \eqn{w^2/n}{w^2/n} for data whose mean lies at 0.29 of the bounds, 0.68
#'   times at the middle and 1.47 times for data at a bound; 0.58, 0.32 and
#'   1.19 times with Gaussian noise). For the interval the same mechanism releases \eqn{T_3 = \sum
#'   y_i (w^2/4 - y_i^2)}{T3 = sum(y (w^2/4 - y^2))} and \eqn{T_4 = \sum y_i^2
#'   (w^2/4 - y_i^2)}{T4 = sum(y^2 (w^2/4 - y^2))}, \eqn{y = x - m}{y = x - m},
#'   which give the third and fourth moments: at no cost under add/remove,
#'   since they vanish at the bounds, and on the remaining 0.15 of the budget
#'   under replace-one. `dp_sd()` is the square root of `dp_var()`'s release.
#' * With `by`, each group is released by its own mechanism on its own rows
#'   (parallel composition: the whole budget for each). Under replace-one a
#'   row may move between groups, so the groups are released as under
#'   add/remove with twice the sensitivities.
#'
#' Means are limited to the bounds, variances to \eqn{[0, w^2/4]}{[0, w^2/4]}
#' and counts to values \eqn{\ge 0}{>= 0}: post-processing, which costs no
#' privacy.
#'
#' **The noise** is exact and, by default, from the system's secure source:
#' [laplace_mechanism()]'s discrete Laplace noise for `delta = 0`,
#' [gaussian_mechanism()]'s discrete Gaussian noise otherwise, on a grid far
#' finer than the noise. `secure = FALSE` feeds the same samplers with bytes
#' from R's generator, so that [set.seed()] reproduces a simulation; such a
#' release is not private against whoever can predict the generator.
#'
#' **The guarantee.** With `delta = 0` each release is
#' \eqn{\epsilon}{epsilon}-differentially private; with `delta > 0` it is
#' \eqn{\rho}{rho}-zCDP with the largest \eqn{\rho}{rho} that certifies
#' \eqn{(\epsilon, \delta)}{(epsilon, delta)} (as [gaussian_mechanism()]),
#' the shares of a release adding up to that \eqn{\rho}{rho}. Neighbours
#' differ by one row added or removed (`"add_remove"`), or by one row's value
#' changed (`"replace_one"`, `n` public). Approximations err towards more
#' noise: the grid's rounding is paid for by a larger sensitivity, and
#' scales are rounded up.
#'
#' **Accuracy and intervals.** `accuracy` is the noise-only half-width at
#' `level` (exact for a single Laplace or Gaussian value, the normal
#' approximation for estimates that combine several); [dp_accuracy()] gives
#' it before release. [confint()] of a count or a sum covers the data's own
#' value (noise only). Of a mean or a variance it aims at the population
#' value, the data an i.i.d. sample: the standard error adds the sampling
#' error to the noise (with, under add/remove, the noisy `n`'s), by the
#' delta method. The sampling variance is estimated from the sums released
#' beside the estimate: for the mean the sample variance \eqn{n (u - \bar
#' x)(\bar x - l) - R}{n (u - xbar)(xbar - l) - R} over \eqn{n - 1}{n - 1}
#' (the Bhatia--Davis identity), for the variance \eqn{(\mu_4 - \sigma^4) /
#' n}{(mu_4 - sigma^4) / n} with the fourth central moment from the sums of
#' \eqn{y}{y}, \eqn{y^2}{y^2}, \eqn{T_3}{T3} and \eqn{T_4}{T4}. The
#' interval's multiplier is not the normal quantile but the one whose
#' coverage is `level` under the noise's own law (Laplace variables are
#' heavier-tailed than normal ones: 2.12 standard errors at 95% for a single
#' one, against 1.96) and the noise in the estimated sampling variance (see
#' [the release's methods][dp_release]). `bench/statistics.md` measures the
#' coverage at 95% over 2000 data sets for \eqn{n \ge 1000}{n >= 1000} and
#' \eqn{\epsilon \ge 0.1}{epsilon >= 0.1}, with both neighbour relations
#' (for Laplace noise the mean's 0.942 to 0.957, the variance's 0.946 to
#' 0.956 but 0.977 and 0.980 at \eqn{n = 1000}{n = 1000},
#' \eqn{\epsilon = 0.1}{epsilon = 0.1}; `t.test()`'s 0.946 to 0.952 on the
#' same data sets); with fewer rows or a smaller budget it is not vouched for.
#' Where the noise is of the order of the variance itself the variance's
#' interval covers more often than `level` says, its estimate being kept
#' at or above 0.
#' `spread > 0` moves that share of the budget from the estimate to the
#' sums for the spread, for a more precise interval where the sampling
#' error dominates; the estimate's noise grows as \eqn{1 / (1 -
#' \mathrm{spread})}{1 / (1 - spread)}.
#'
#' @param x A numeric vector: the data (for `dp_count()`, any vector).
#' @param bounds The public bounds `c(lower, upper)` of one value.
#' @param epsilon The budget, a single number in `[2^-30, 2^30]`.
#' @param delta 0 for Laplace noise and pure differential privacy, or a
#'   number in (0, 1) for Gaussian noise.
#' @param neighbours `"add_remove"` (the default) or `"replace_one"`.
#' @param level The level of the stated accuracy and interval.
#' @param by `NULL`, or a factor as long as `x` whose declared levels are the
#'   groups (a level with no rows is released all the same).
#' @param ledger `NULL`, or a ledger from [dp_ledger()] to charge before the
#'   data are read: the whole release as pure `epsilon`-DP for Laplace noise
#'   and the quantiles' exponential mechanism, as one Gaussian release of the
#'   noise multiplier its parts add up to otherwise. `neighbours` left out is
#'   the ledger's; given, it must be the ledger's. A count under a
#'   replace-one ledger without `by` is `length(x)`, public, and is not
#'   charged.
#' @param secure `TRUE` (the default) for noise from the secure source,
#'   `FALSE` for bytes from R's generator (simulation only).
#' @param spread For `dp_mean()`, `dp_var()` and `dp_sd()`: the share of the
#'   budget, in `[0, 0.9]`, moved from the estimate to the sums that give
#'   the spread [confint()] uses (see Accuracy and intervals); 0 by default,
#'   where the spread is released all the same.
#' @return A [`"dp_release"`][dp_release].
#' @references
#' Dwork, C., McSherry, F., Nissim, K. and Smith, A. (2006). Calibrating
#' noise to sensitivity in private data analysis. *TCC 2006*, 265--284.
#'
#' Canonne, C., Kamath, G. and Steinke, T. (2020). The discrete Gaussian for
#' differential privacy. *NeurIPS 2020*. arXiv:2004.00010.
#'
#' Bhatia, R. and Davis, C. (2000). A better bound on the variance.
#' *American Mathematical Monthly*, 107(4), 353--357.
#'
#' Golub, G. H. and Welsch, J. H. (1969). Calculation of Gauss quadrature
#' rules. *Mathematics of Computation*, 23(106), 221--230.
#' @seealso [dp_quantile()], [dp_histogram()], [dp_table()], [dp_accuracy()]
#' @examples
#' set.seed(1)
#' x <- 100 * rbeta(2000, 2, 5)
#' g <- factor(sample(c("a", "b"), 2000, TRUE), levels = c("a", "b"))
#' dp_mean(x, bounds = c(0, 100), epsilon = 1)
#' dp_mean(x, c(0, 100), epsilon = 1, by = g)
#' dp_count(x, epsilon = 0.5, by = g)
#' dp_sum(x, c(0, 100), epsilon = 1, delta = 1e-6)
#' dp_sd(x, c(0, 100), epsilon = 1, neighbours = "replace_one")
#' # the population mean's interval, noise and sampling counted
#' confint(dp_mean(x, c(0, 100), epsilon = 1))
#' @name dp_moments
NULL

#' @rdname dp_moments
#' @export
dp_count <- function(x, epsilon, delta = 0, neighbours = c("add_remove", "replace_one"), level = 0.95,
                     by = NULL, secure = TRUE, ledger = NULL) {
  # a count under replace-one without groups is public: nothing to charge
  # under a replace-one ledger a count without groups is n, public: nothing
  # to charge
  if (!is.null(ledger) && missing(neighbours) && missing(by) && ledger_neighbours(ledger) == "replace_one") {
    neighbours <- "replace_one"
  } else {
    neighbours <- stats_charge(ledger, ledger_label("dp_count", substitute(x)), epsilon, delta, neighbours,
                               !missing(neighbours))
  }
  if (!is.atomic(x) || !is.null(dim(x))) arg_error("x", "a vector", x, what = shape_of(x))
  s <- stats_settings(epsilon, delta, neighbours, level, secure, by, length(x))
  counts <- if (is.null(by)) c(all = length(x)) else c(table(by))
  if (s$public_n) {
    return(new_release("count", counts, 0, 0, "none: n is public under replace-one", 0, s,
                       range = c(0, Inf)))
  }
  noisy <- stat_noise(as.double(counts), 1, 1, s)
  est <- stats::setNames(pmax(noisy$value, 0), names(counts))
  new_release("count", est, noise_halfwidth(noisy$sd, level, s), rep(noisy$sd, length(est)),
              mechanism_name(s, "noise on the count"), noisy$sd, s, range = c(0, Inf), noise_only = TRUE)
}

#' @rdname dp_moments
#' @export
dp_sum <- function(x, bounds, epsilon, delta = 0, neighbours = c("add_remove", "replace_one"), level = 0.95,
                   by = NULL, secure = TRUE, ledger = NULL) {
  neighbours <- stats_charge(ledger, ledger_label("dp_sum", substitute(x)), epsilon, delta, neighbours,
                             !missing(neighbours))
  check_data(x)
  bounds <- check_stat_bounds(bounds)
  s <- stats_settings(epsilon, delta, neighbours, level, secure, by, length(x))
  values <- read_values(x, bounds, s, by)
  m <- (bounds[1] + bounds[2]) / 2
  if (s$public_n) {
    n <- length(values$all)
    noisy <- stat_noise(sum(values$all - m), bounds[2] - bounds[1], 1, s)
    est <- c(all = n * m + noisy$value)
  } else {
    noisy <- stat_noise(vapply(values, sum, 0), max(abs(bounds)), 1, s)
    est <- stats::setNames(noisy$value, names(values))
  }
  new_release("sum", est, noise_halfwidth(noisy$sd, level, s), rep(noisy$sd, length(est)),
              mechanism_name(s, "noise on the sum"), noisy$sd, s, bounds, noise_only = TRUE)
}

# The share of the budget a mean spends on its count, under add/remove.
mean_count_share <- function(settings) if (settings$delta == 0) 1 / (1 + 3^(1 / 3)) else 1 / (1 + sqrt(3))

# Several sums of one row's values released by one mechanism.  Quantity i
# has the unit `sensitivity[i]` (its largest contribution from one row) and
# the weight `share[i]`; the weights are chosen so that one row added or
# removed moves the vector of sum_i * share_i / unit_i by at most 1 in L1
# (Laplace), or of sum_i * sqrt(share_i) / unit_i by at most 1 in L2
# (Gaussian, shares of rho).  A quantity whose contribution vanishes where
# the others' peak can then take a weight the others do not pay for.  The
# noise on quantity i is that of stat_noise(sum_i, unit_i, share_i).
# `values` is a named list, one vector (one value per group) per quantity.
joint_noise <- function(values, sensitivity, share, settings) {
  k <- length(values)
  groups <- length(values[[1L]])
  unit <- if (settings$delta == 0) share / sensitivity else sqrt(share) / sensitivity
  scaled <- unlist(Map(`*`, values, unit), use.names = FALSE)
  draw <- function() {
    if (settings$delta == 0) {
      # rounding to the grid can add a step to every coordinate a row
      # moves: k of them, or 2 k for a row that changes groups
      g <- grid_above(settings$scale / settings$epsilon / 2^40)
      laplace_mechanism(scaled, settings$scale + 2 * k * g, settings$epsilon, granularity = g)
    } else {
      gaussian_mechanism(scaled, settings$scale, noise_multiplier = settings$z)
    }
  }
  out <- if (settings$secure) draw() else with_byte_source(seeded_bytes, draw())
  value <- lapply(seq_len(k), function(i) {
    stats::setNames(out[(i - 1L) * groups + seq_len(groups)] / unit[[i]], names(values[[i]]))
  })
  names(value) <- names(values)
  list(value = value, sd = stats::setNames(noise_sd(sensitivity * settings$scale, share, settings), names(values)))
}

# The largest weight a with a (1 - t^2) <= s + b (1 - t) on [0, 1]: what a
# row's (u - x)(x - l) may take, for free, beside a count and a centred sum
# whose Laplace losses r + b t (r + b = 1 - s) peak at the bounds, where it
# vanishes.  With u = 1 - t the bound is (s + b u) / (u (2 - u)), least at
# the root of b u^2 + 2 s u - 2 s.
free_share_laplace <- function(s, b) {
  if (s == 0) return(b / 2)
  u <- min(1, (sqrt(s^2 + 2 * b * s) - s) / b)
  (s + b * u) / (u * (2 - u))
}

# The golden ratio's fifth power: under replace-one with Gaussian noise,
# min over q in (0, 1) of (2 - q) / (q (1 - q)^2), at q = (3 - sqrt(5)) / 2.
phi5 <- ((1 + sqrt(5)) / 2)^5

# Sums of (x - m)^k, k = 0 .. degree (2 or 4), in few passes and with one
# copy at most.  When the midpoint is not far from 0 against the width (a
# public fact), the raw power sums are taken and shifted to m, whose
# rounding stays far below the noise; otherwise x - m is formed first.
moment_sums <- function(v, bounds, degree) {
  m <- (bounds[1] + bounds[2]) / 2
  n <- length(v)
  centred <- abs(m) > bounds[2] - bounds[1]
  if (centred) {
    v <- v - m
    m <- 0
  }
  s1 <- sum(v)
  if (degree == 2) {
    s2 <- sum(crossprod(v))
    return(c(n, s1 - n * m, s2 - 2 * m * s1 + n * m^2))
  }
  v2 <- v * v
  s2 <- sum(v2)
  s3 <- sum(crossprod(v2, v))
  s4 <- sum(crossprod(v2))
  c(n, s1 - n * m, s2 - 2 * m * s1 + n * m^2, s3 - 3 * m * s2 + 3 * m^2 * s1 - n * m^3,
    s4 - 4 * m * s3 + 6 * m^2 * s2 - 4 * m^3 * s1 + n * m^4)
}

# The mean's sums and their weights.  Besides the centred sum (and under
# add/remove the count) a mean releases R = sum (u - x_i)(x_i - l), from
# which the sample variance follows: sum (x_i - xbar)^2 = n (u - xbar)(xbar
# - l) - R.  A row's share of R is 0 at the bounds, where the sum's
# sensitivity is reached, so R costs nothing: under add/remove (t = |x - m|
# / (w / 2)) the loss r + b t + a (1 - t^2) stays below 1 for a up to b / 2
# (Laplace) and r + b t^2 + a (1 - t^2)^2 for a up to b (Gaussian); under
# replace-one a row moving from x to x' changes the sum by p = |x' - x| and
# R by p q, q = |x + x' - 2 m| <= w - p, so the loss (1 - s) p / w + 4 a p q
# / w^2 stays below 1 for 4 a up to (1 + sqrt(s))^2 (Laplace), and its
# Gaussian analogue for 16 a up to phi^5.  `spread` moves a share from the
# estimate to R.
mean_design <- function(settings, spread, w) {
  laplace <- settings$delta == 0
  if (settings$public_n) {
    a <- if (laplace) (1 + sqrt(spread))^2 / 4 else (1 - spread) * phi5 / 16 + spread
    return(list(sensitivity = c(sum = w, spread = w^2 / 4), share = c(sum = 1 - spread, spread = a)))
  }
  r <- mean_count_share(settings)
  b <- (1 - r) * (1 - spread)
  a <- if (laplace) free_share_laplace(spread, b) else spread + b
  list(sensitivity = c(count = 1, sum = w / 2, spread = w^2 / 4), share = c(count = r * (1 - spread), sum = b, spread = a))
}

#' @rdname dp_moments
#' @export
dp_mean <- function(x, bounds, epsilon, delta = 0, neighbours = c("add_remove", "replace_one"), level = 0.95,
                    by = NULL, secure = TRUE, spread = 0, ledger = NULL) {
  neighbours <- stats_charge(ledger, ledger_label("dp_mean", substitute(x)), epsilon, delta, neighbours,
                             !missing(neighbours))
  check_data(x)
  bounds <- check_stat_bounds(bounds)
  s <- stats_settings(epsilon, delta, neighbours, level, secure, by, length(x))
  check_spread(spread)
  values <- read_values(x, bounds, s, by)
  m <- (bounds[1] + bounds[2]) / 2
  w <- bounds[2] - bounds[1]
  design <- mean_design(s, spread, w)
  # sum (u - x)(x - l) = n w^2/4 - sum (x - m)^2
  p <- vapply(values, moment_sums, c(0, 0, 0), bounds = bounds, degree = 2)
  sums <- list(count = p[1, ], sum = p[2, ], spread = p[1, ] * w^2 / 4 - p[3, ])
  if (s$public_n) {
    n <- length(values$all)
    if (n == 0) {
      return(new_release("mean", c(all = NA_real_), NA_real_, NA_real_, "none: no rows", NA_real_, s, bounds,
                         bounds))
    }
    noisy <- joint_noise(sums[c("sum", "spread")], design$sensitivity, design$share, s)
    est <- c(all = min(max(m + noisy$value$sum / n, bounds[1]), bounds[2]))
    noise <- noisy$sd[["sum"]] / n
    parts <- list(noise)
    n_used <- n
    accuracy <- noise_halfwidth(noise, level, s)
    mechanism <- mechanism_name(s, "noise on the centred sum")
  } else {
    noisy <- joint_noise(sums, design$sensitivity, design$share, s)
    n_used <- pmax(noisy$value$count, 1)
    est <- stats::setNames(pmin(pmax(m + noisy$value$sum / n_used, bounds[1]), bounds[2]), names(values))
    parts <- list(noisy$sd[["sum"]] / n_used, (est - m) * noisy$sd[["count"]] / n_used)
    noise <- sqrt(parts[[1]]^2 + parts[[2]]^2)
    accuracy <- noise_halfwidth(noise, level, s, single = FALSE)
    mechanism <- mechanism_name(s, sprintf("noise on the count (%.2f of the budget) and the centred sum",
                                           design$share[["count"]]))
  }
  # the sample variance from R, within [0, n / (n - 1) (u - mean)(mean - l)]
  bd <- n_used * (bounds[2] - est) * (est - bounds[1])
  v <- pmin(pmax(bd - noisy$value$spread, 0), bd) / pmax(n_used - 1, 1)
  sampling <- v / n_used
  # the noise in v, from R and from the mean in the bound, by the delta method
  v_sd <- sqrt(noisy$sd[["spread"]]^2 + (n_used * (bounds[1] + bounds[2] - 2 * est) * noise)^2) / pmax(n_used - 1, 1)
  mechanism <- sprintf("%s; the spread from a noisy sum of (u - x)(x - l)%s", mechanism,
                       if (spread > 0) sprintf(" (%.2f of the budget moved to it)", spread) else ", at no cost to the estimate")
  new_release("mean", est, accuracy, sqrt(noise^2 + sampling), mechanism, noise, s, bounds, bounds,
              spread_error = spread_error(noise, sampling, v_sd / n_used, parts, s))
}

# What confint() needs for an interval whose sampling variance is estimated
# from noisy sums (see calibrated_quantile()): that estimate's error sd, the
# noise's variance, and the share of it taken as one Laplace variable, from
# the variances of its Laplace terms (none for Gaussian noise); all relative
# to the squared standard error.
spread_error <- function(noise, sampling, sd, parts, settings) {
  total <- noise^2 + sampling
  laplace <- if (settings$delta == 0) sqrt(Reduce(`+`, lapply(parts, function(p) p^4))) else 0 * noise
  list(sd = unname(sd / total), floor = unname(noise^2 / total), laplace = unname(laplace / total))
}

check_spread <- function(spread) {
  check_number(spread, "spread", "a single number in [0, 0.9]", function(v) v >= 0 && v <= 0.9)
}

# Shares of a variance's budget under add/remove: count, centred sum, centred
# sum of squares.
var_shares <- c(count = 0.2, sum = 0.35, squares = 0.45)

# The share a variance under replace-one gives its higher sums when
# `spread` is 0.
var_higher_ro <- 0.15

# The variance's sums and weights.  Beside the centred sums of y = x - m and
# y^2 (and under add/remove the count) it releases T3 = sum y (w^2/4 - y^2)
# and T4 = sum y^2 (w^2/4 - y^2), which give the third and fourth moments
# (sum y^3 = w^2/4 sum y - T3, sum y^4 = w^2/4 sum y^2 - T4) for the
# sampling variance.
# * Add/remove, t = |y| / (w / 2): a row's Laplace loss is 0.2 + 0.35 t +
#   0.45 t^2 + a3 t (1 - t^2) + a4 t^2 (1 - t^2), at most 1 when a3 + a4 <=
#   0.625 (the slack is (1 - t) (0.8 + 0.45 t)); the Gaussian's 0.2 + 0.35 t^2
#   + 0.45 t^4 + (a3 + a4 t^2) t^2 (1 - t^2)^2 is at most 1 for a3 = a4 = 2:
#   T3 and T4 vanish at the bounds, where the others peak, and cost nothing.
#   A share `spread` taken from the first three goes to the last two, where
#   a weight of 1.5 each (Laplace) or 4.5 (Gaussian) per unit of share stays
#   within it.
# * Replace-one, n public: a row moving from y to y' changes sum y by p =
#   |y' - y| and sum y^2 by p q, q = |y + y'| <= w - p, so the Laplace loss
#   al p / w + 4 be p q / w^2 stays below 1 for 4 be up to (1 + sqrt(1 -
#   al))^2, the Gaussian's al p^2 / w^2 + 16 be p^2 q^2 / w^4 for 16 be up to
#   min_q (1 / (1 - q)^2 - al) / q^2 (11.7339 at al = 0.9).  The variance
#   (sum y^2 - (sum y)^2 / n) / (n - 1) then has the noise sd of the direct
#   release (sensitivity w^2 / n) times 0.75 (Laplace) or 0.54 (Gaussian)
#   for data whose mean is at 0.29 of the bounds, 0.58 or 0.29 at the middle
#   and 1.25 or 1.09 at a bound, on the whole budget.  T3 and T4 do not
#   vanish where this loss peaks: they get their own share h, 0.15 + 0.85
#   spread (so 0.88, 0.68, 1.47 and 0.58, 0.32, 1.19 times at h = 0.15), with
#   weights h / 0.83 (Laplace; one row moves the normalised T3 and T4 by at
#   most 0.8214 together in L1) or h / 0.6 (Gaussian; 0.5926 in squared L2).
var_design <- function(settings, spread, w) {
  laplace <- settings$delta == 0
  sensitivity <- c(count = 1, sum = w / 2, squares = w^2 / 4, cubes = w^3 / 8, fourths = w^4 / 16)
  if (settings$public_n) {
    h <- var_higher_ro + (1 - var_higher_ro) * spread
    al <- 0.9
    be <- if (laplace) (1 + sqrt(1 - al))^2 / 4 else 11.7339 / 16
    higher <- h / (if (laplace) 0.83 else 0.6)
    # a changed row moves the centred sum across the whole width
    return(list(sensitivity = c(sum = w, sensitivity[3:5]),
                share = c(sum = al * (1 - h), squares = be * (1 - h), cubes = higher, fourths = higher)))
  }
  keep <- 1 - spread
  extra <- if (laplace) c(0.3125, 1.5) else c(2, 4.5)
  higher <- keep * extra[1] + spread * extra[2]
  list(sensitivity = sensitivity, share = c(var_shares * keep, cubes = higher, fourths = higher))
}

#' @rdname dp_moments
#' @export
dp_var <- function(x, bounds, epsilon, delta = 0, neighbours = c("add_remove", "replace_one"), level = 0.95,
                   by = NULL, secure = TRUE, spread = 0, ledger = NULL) {
  neighbours <- stats_charge(ledger, ledger_label("dp_var", substitute(x)), epsilon, delta, neighbours,
                             !missing(neighbours))
  check_data(x)
  bounds <- check_stat_bounds(bounds)
  s <- stats_settings(epsilon, delta, neighbours, level, secure, by, length(x))
  check_spread(spread)
  release_var(read_values(x, bounds, s, by), bounds, s, "variance", spread)
}

#' @rdname dp_moments
#' @export
dp_sd <- function(x, bounds, epsilon, delta = 0, neighbours = c("add_remove", "replace_one"), level = 0.95,
                  by = NULL, secure = TRUE, spread = 0, ledger = NULL) {
  neighbours <- stats_charge(ledger, ledger_label("dp_sd", substitute(x)), epsilon, delta, neighbours,
                             !missing(neighbours))
  check_data(x)
  bounds <- check_stat_bounds(bounds)
  s <- stats_settings(epsilon, delta, neighbours, level, secure, by, length(x))
  check_spread(spread)
  v <- release_var(read_values(x, bounds, s, by), bounds, s, "standard deviation", spread)
  # the square root of the variance's release; its errors by the delta method
  v$estimate <- sqrt(v$estimate)
  v$accuracy <- v$accuracy / (2 * pmax(v$estimate, .Machine$double.eps))
  v$std.error <- v$std.error / (2 * pmax(v$estimate, .Machine$double.eps))
  v$range <- sqrt(v$range)
  v
}

release_var <- function(values, bounds, s, statistic, spread = 0) {
  m <- (bounds[1] + bounds[2]) / 2
  w <- bounds[2] - bounds[1]
  range <- c(0, w^2 / 4)
  if (s$public_n && length(values$all) < 2) {
    return(new_release(statistic, c(all = NA_real_), NA_real_, NA_real_, "none: fewer than 2 rows", NA_real_, s,
                       bounds, range))
  }
  design <- var_design(s, spread, w)
  # T3 = w^2/4 sum y - sum y^3, T4 = w^2/4 sum y^2 - sum y^4
  p <- vapply(values, moment_sums, c(0, 0, 0, 0, 0), bounds = bounds, degree = 4)
  sums <- list(count = p[1, ], sum = p[2, ], squares = p[3, ], cubes = w^2 / 4 * p[2, ] - p[4, ],
               fourths = w^2 / 4 * p[3, ] - p[5, ])
  noisy <- joint_noise(sums[names(design$share)], design$sensitivity, design$share, s)
  sd <- noisy$sd
  S <- noisy$value$sum
  Q <- noisy$value$squares
  if (s$public_n) {
    n_used <- sums$count
    count_sd <- 0
    what <- "the centred sum and the centred sum of squares"
  } else {
    n_used <- pmax(noisy$value$count, 2)
    count_sd <- sd[["count"]]
    what <- "the count, the centred sum and the centred sum of squares"
  }
  est <- stats::setNames(pmin(pmax((Q - S^2 / n_used) / (n_used - 1), 0), range[2]), names(values))
  # the delta method in Q, S and n
  dn <- S^2 / (n_used^2 * (n_used - 1)) - (Q - S^2 / n_used) / (n_used - 1)^2
  parts <- list(sd[["squares"]] / (n_used - 1), 2 * S / (n_used * (n_used - 1)) * sd[["sum"]], dn * count_sd)
  noise <- sqrt(parts[[1]]^2 + parts[[2]]^2 + parts[[3]]^2)
  accuracy <- noise_halfwidth(noise, s$level, s, single = FALSE)
  share <- if (s$public_n) sprintf("%.2f of the budget", var_higher_ro + (1 - var_higher_ro) * spread) else
    if (spread > 0) sprintf("%.2f of the budget moved to them", spread) else "at no cost to the estimate"
  mechanism <- mechanism_name(s, sprintf("noise on %s; the spread from noisy sums that vanish at the bounds (%s)",
                                         what, share))
  # the sampling variance of s^2, (mu_4 - sigma^4) / n, mu_4 written as
  # w^2/4 p2 - T4 / n - w^2 dm^2 + 4 dm T3 / n + 6 dm^2 p2 - 3 dm^4
  dm <- pmin(pmax(S / n_used, -w / 2), w / 2)
  p2 <- est * (n_used - 1) / n_used + dm^2
  f3 <- noisy$value$cubes / n_used
  mu4 <- w^2 / 4 * p2 - noisy$value$fourths / n_used - w^2 * dm^2 + 4 * dm * f3 + 6 * dm^2 * p2 - 3 * dm^4
  mu4 <- pmin(pmax(mu4, est^2), w^2 * est)
  sampling <- (mu4 - est^2) / n_used
  # its noise by the delta method, s^2 as p2 - dm^2
  g_sd <- sqrt(((w^2 / 4 + 6 * dm^2 - 2 * est) * sd[["squares"]] / n_used)^2 +
                 ((-2 * w^2 * dm + 4 * f3 + 12 * dm * p2 - 12 * dm^3 + 4 * est * dm) * sd[["sum"]] / n_used)^2 +
                 (4 * dm * sd[["cubes"]] / n_used)^2 + (sd[["fourths"]] / n_used)^2) / n_used
  new_release(statistic, est, accuracy, sqrt(noise^2 + sampling), mechanism, noise, s, bounds, range,
              spread_error = spread_error(noise, sampling, g_sd, parts, s))
}
