# Quantiles by the exponential mechanism on the data's intervals, sampled
# exactly; several at once by one joint exponential mechanism (JointExp),
# or beyond 12 by recursive splitting.

#' Private quantiles and medians
#'
#' `dp_quantile(x, probs = c(0.25, 0.5, 0.75), bounds = c(0, 100), epsilon =
#' 1)` releases the quantiles of `x` at `probs`, all in one release of budget
#' `epsilon`; `dp_median()` the median. Each returns a
#' [`"dp_release"`][dp_release] with one estimate a probability (and group).
#'
#' **One quantile** is drawn by the exponential mechanism on the intervals
#' between the sorted data (Smith 2011): the bounds \eqn{[l, u]}{[l, u]} are
#' cut into \eqn{2^{32} - 1}{2^32 - 1} equal steps, a value \eqn{y}{y} of
#' that grid has the utility \eqn{-|r(y) - p n|}{-|r(y) - p n|},
#' \eqn{r(y)}{r(y)} the number of data at or below it, and it is released
#' with probability proportional to \eqn{\exp(-\lambda |r(y) - p n|)}{exp(-lambda |r(y) - p n|)}.
#' No grid of candidates is built: \eqn{r}{r} is constant between data
#' points. The utility changes by at most 1 between neighbours (add/remove,
#' or replace-one at public `n`), and \eqn{\lambda \le \epsilon / 2}{lambda <= epsilon / 2}.
#'
#' **Exact sampling.** No floating-point exponential or cumulative sum of
#' weights is used. The target \eqn{p n}{p n} is rounded to a multiple of
#' \eqn{2^{-10}}{2^-10} (the sensitivity is taken as \eqn{1 + 2^{-10}}{1 + 2^-10}
#' to pay for it), and \eqn{\lambda}{lambda} is rounded down to a dyadic
#' rational, so every weight is \eqn{\exp(-x)}{exp(-x)} for an exact
#' rational \eqn{x \ge 0}{x >= 0} (measured from the best interval). A draw
#' is made by rejection (Ilvento 2020 takes powers of 2 instead, for the
#' same exactness): with \eqn{k = \lfloor x \rfloor}{k = floor(x)}, the
#' weight is split as \eqn{(3/8)^k \cdot (8 / (3e))^k e^{-(x - k)}}{(3/8)^k (8 / (3 e))^k exp(-(x - k))}.
#' A class \eqn{k}{k} is proposed, uniformly in a window around the class
#' of largest length times \eqn{(3/8)^k}{(3/8)^k} or geometrically beyond
#' it, and kept with an exact rational probability; then a grid point
#' uniform in the class, kept after \eqn{k}{k} trials of
#' \eqn{8 / (3e) = P(X \le 3)}{8 / (3 e) = P(X <= 3)}, \eqn{X}{X} an exact
#' Poisson(1) draw, and one of \eqn{e^{-(x - k)}}{exp(-(x - k))}
#' (Canonne, Kamath and Steinke 2020, Algorithm 1). The law released is
#' exactly the exponential mechanism's, and nothing is capped.
#'
#' **Time.** Every proposal is kept with probability above 1/800 whatever
#' the data (the heaviest class is at most 22 and the window at most 45
#' classes wide, since a class holds at most \eqn{2^{32}}{2^32} grid points),
#' so the expected time is bounded for every data set, data tied next to a
#' bound included (`bench/statistics.md` times such a set). How many
#' proposals are made still depends on the data: the time a call takes is
#' not hidden, as for the other mechanisms. Only the ranks near the target
#' are sorted (found by a partial sort, as [quantile()] does); the rare
#' proposal that needs others sorts the whole.
#'
#' **Several quantiles** (2 to 12) are released together by one exponential
#' mechanism, JointExp (Gillenwater, Joseph and Kulesza 2021): the
#' estimates \eqn{y_1 \le \dots \le y_m}{y_1 <= ... <= y_m}, grid points, are
#' drawn with probability proportional to
#' \eqn{\exp(-\lambda \sum_{j=1}^{m+1} \min(|c_j - g_j|, C))}{exp(-lambda sum_j min(|c_j - g_j|, C))}
#' over all non-decreasing tuples of the grid, \eqn{c_j}{c_j} the number of
#' data between \eqn{y_{j-1}}{y_(j-1)} and \eqn{y_j}{y_j} (\eqn{y_0}{y_0} and
#' \eqn{y_{m+1}}{y_(m+1)} the bounds) and \eqn{g_j}{g_j} its target, the
#' difference of \eqn{p_j n}{p_j n} and \eqn{p_{j-1} n}{p_(j-1) n} (rounded to
#' \eqn{2^{-10}}{2^-10}). A row added or removed moves one count by 1 and
#' the targets by their shares of a row, which add to 1, so the utility's
#' sensitivity is \eqn{\Delta = 2 (1 - \min_j (p_j - p_{j-1})) + (m + 2) 2^{-9}}{Delta = 2 (1 - min_j (p_j - p_(j-1))) + (m + 2) 2^-9}
#' (the last term for the rounding; 1.82 for deciles); under replace-one at
#' public \eqn{n}{n} a row moves from one gap to another, \eqn{\Delta = 2}{Delta = 2};
#' with groups under replace-one it is twice the add/remove value. The
#' public clip \eqn{C}{C}, with \eqn{\lambda C (m + 1) = 500}{lambda C (m + 1) = 500},
#' keeps the weights within the range of doubles (it leaves the sensitivity
#' as it is, and JointExp's weight to every tuple whose gaps are all within
#' \eqn{C}{C} ranks of their targets). The law is sampled from a dynamic program over
#' the data's intervals, in runs of estimates that share an interval (a run
#' of \eqn{k}{k} in an interval of \eqn{L}{L} grid points has
#' \eqn{\binom{L + k - 1}{k}}{choose(L + k - 1, k)} tuples).
#'
#' *What exactness means here.* The program's sums of exponentials have no
#' exact form, so it is computed in double precision, but with sums and
#' products of positive numbers only (a difference only where the clipped
#' part bounds its error), without underflow or overflow: every weight is
#' within a relative error \eqn{\delta}{delta}, bounded from the public
#' settings, of its exact value, for every data set. The interval and run
#' of each estimate are then drawn in exact proportion to those doubles
#' (a binade by whole-number weights, a member uniformly, then random bits
#' against its binary digits: no floating-point cumulative sum or uniform) and the grid points uniformly, so the
#' probability of every output is within a factor \eqn{e^{\pm\eta}}{exp(+-eta)}
#' of JointExp's, \eqn{\eta = 4 m \delta}{eta = 4 m delta} (below \eqn{10^{-4}}{1e-4}
#' up to \eqn{2^{26}}{2^26} rows). The error is paid from the budget, never
#' from the guarantee: \eqn{\lambda = (\epsilon - 2\eta) / (2\Delta)}{lambda = (epsilon - 2 eta) / (2 Delta)},
#' so the release is \eqn{\epsilon}{epsilon}-DP as stated, with slightly
#' more noise than JointExp at \eqn{\epsilon}{epsilon}. The bound assumes
#' IEEE double arithmetic rounded to nearest and an `exp()` within 4 units
#' in the last place; no value an attacker chooses can move a probability
#' by more than that factor, since none is rounded to zero.
#'
#' The rank error of the \eqn{j}{j}-th estimate is the sum of the errors of
#' the gaps below it, which add to 0 over all \eqn{m + 1}{m + 1}: the stated
#' accuracy is the normal half-width of that sum of Laplace errors of scale
#' \eqn{1 / \lambda}{1 / lambda},
#' \eqn{z \sqrt{2 j (m + 1 - j) / (m + 1)} / \lambda}{z sqrt(2 j (m + 1 - j) / (m + 1)) / lambda}
#' ranks, where the intervals near the targets are of about equal length.
#' On `100 * rbeta(n, 2, 5)` (`bench/statistics.md`) each decile's error is
#' 0.1 to 0.45 times that of nine separate releases at \eqn{\epsilon / 9}{epsilon / 9}
#' where \eqn{n \epsilon \ge 1000}{n epsilon >= 1000}; at \eqn{n \epsilon = 100}{n epsilon = 100}
#' (\eqn{n = 1000}{n = 1000}, \eqn{\epsilon = 0.1}{epsilon = 0.1}) the top
#' deciles fall where the data thin out, both are spread over the long
#' intervals there up to the bound, and it is 0.4 and 0.8 for the top two
#' (0.15 to 0.26 for the others). A release takes time in proportion to
#' \eqn{m^2 n}{m^2 n}: 0.15 s at \eqn{n = 10^5}{n = 1e5} and 1.3 s at
#' \eqn{10^6}{1e6} for deciles, against 0.07 s for [quantile()] at \eqn{10^6}{1e6}.
#'
#' More than 12 quantiles are released by the recursive method of Kaplan,
#' Schnapp and Stemmer (2022), whose weights stay within doubles: the
#' middle probability is released first, the data are split at it, and each
#' side's quantiles are released on that side alone, recursively. A row lies
#' on one side only, so each of the
#' \eqn{\lceil \log_2(m + 1) \rceil}{ceiling(log2(m + 1))} levels spends
#' \eqn{\epsilon}{epsilon} over that number. The estimates come out in
#' increasing order of `probs`, either way.
#'
#' **Neighbours.** Under add/remove the guarantee is as above. Under
#' replace-one a single quantile without `by` uses the same \eqn{\lambda}{lambda};
#' the joint release the sensitivity 2 above; otherwise (the recursive
#' method, or groups) a change of a row is a removal and an addition, and
#' \eqn{\lambda}{lambda} is halved.
#'
#' **Data.** Values outside `bounds` are clamped; `NA` follows the rule of
#' [dp_mean()]. Empty data (or an empty group) give a uniform draw on the
#' bounds. `delta` is accepted for a common call but not used: the release
#' is \eqn{\epsilon}{epsilon}-DP, pure.
#'
#' **Accuracy.** The stated accuracy is in ranks: the half-width
#' \eqn{\log(1 / (1 - \mathrm{level})) / \lambda}{log(1 / (1 - level)) / lambda}
#' of the rank error where the intervals near the target are of about equal
#' length; its width in the data's units depends on the data and is not
#' stated.
#'
#' **Intervals.** With `spread = 0` (the default) no interval is given
#' ([confint()] returns `NA`). With `spread > 0`, that share of `epsilon`
#' releases two more order statistics a quantile, each by the exponential
#' mechanism above on all the rows of its group at
#' \eqn{\epsilon \cdot \mathrm{spread} / (2m)}{epsilon * spread / (2 m)}
#' (rate \eqn{\lambda_e}{lambda_e}, sensitivity 1, or 2 under replace-one
#' with `by`), at the target ranks \eqn{p n \mp c}{p n -/+ c}; the rest of
#' the budget goes to the estimates as above. In the manner of the
#' order-statistic intervals of Drechsler et al. (2022), \eqn{c}{c} is the
#' \eqn{(1 + \mathrm{level}) / 2}{(1 + level) / 2} quantile of \eqn{B + E}{B + E}:
#' \eqn{B \sim N(0, n p (1 - p))}{B ~ N(0, n p (1 - p))} the normal
#' approximation of the sample's rank of the population quantile (a
#' binomial), and \eqn{E}{E} Laplace of scale \eqn{1 / \lambda_e}{1 / lambda_e},
#' the endpoint's rank error (not Gaussian) where the intervals near its
#' target are of about equal length. That quantile is interpolated on a
#' table computed from the closed form of the normal--Laplace law, and the
#' Laplace variance is floored (at about 8 squared ranks) so that
#' \eqn{c}{c} moves by at most \eqn{\min(p, 1 - p) / 2}{min(p, 1 - p) / 2}
#' when a row is added: the target then moves by between 0 and 1 and the
#' utility's sensitivity stays 1, under add/remove where \eqn{n}{n} is not
#' public too. The interval is from the lower to the higher endpoint, widened
#' to hold the estimate; nothing but the released values enters it, and it is
#' given at the release's `level` only (`NA` at another).
#'
#' Which way it errs: where the data's density falls away from the
#' quantile, as in the tails, the mechanism favours the longer intervals
#' beyond the targets and the interval covers more often than `level`;
#' where it rises (a target near a mode) less often; the normal
#' approximation of the binomial and the floor on the Laplace variance err
#' wider. `bench/statistics.md` measures the median's coverage on
#' `100 * rbeta(n, 2, 5)` at \eqn{n \ge 1000}{n >= 1000} and
#' \eqn{\epsilon \ge 0.1}{epsilon >= 0.1} with `spread = 0.5` and `0.7`:
#' 0.94 to 0.96 at 95% where \eqn{n \epsilon \ge 1000}{n epsilon >= 1000},
#' 0.97 at \eqn{n = 1000}{n = 1000}, \eqn{\epsilon = 0.1}{epsilon = 0.1}
#' (the rank error spans the density's fall there); with fewer rows, a smaller budget, or other quantiles it is not vouched
#' for. Spending a share on the interval widens the estimate's own error by
#' about \eqn{1 / (1 - \mathrm{spread})}{1 / (1 - spread)} where the
#' mechanism's error dominates.
#'
#' @inheritParams dp_moments
#' @param probs Probabilities in `[0, 1]`, released together.
#' @param spread The share of the budget, in `[0, 0.9]`, spent on the two
#'   endpoints of each quantile's interval (see Intervals); 0 by default,
#'   for no interval.
#' @return A [`"dp_release"`][dp_release].
#' @references
#' Smith, A. (2011). Privacy-preserving statistical estimation with optimal
#' convergence rates. *STOC 2011*, 813--822.
#'
#' McSherry, F. and Talwar, K. (2007). Mechanism design via differential
#' privacy. *FOCS 2007*, 94--103.
#'
#' Ilvento, C. (2020). Implementing the exponential mechanism with base-2
#' differential privacy. *CCS 2020*, 717--742.
#'
#' Canonne, C., Kamath, G. and Steinke, T. (2020). The discrete Gaussian for
#' differential privacy. *NeurIPS 2020*. arXiv:2004.00010.
#'
#' Drechsler, J., Globus-Harris, I., McMillan, A., Sarathy, J. and Smith, A.
#' (2022). Nonparametric differentially private confidence intervals for
#' the median. *Journal of Survey Statistics and Methodology*, 10(3),
#' 804--829.
#'
#' Gillenwater, J., Joseph, M. and Kulesza, A. (2021). Differentially
#' private quantiles. *ICML 2021*, PMLR 139, 3713--3722.
#'
#' Kaplan, H., Schnapp, S. and Stemmer, U. (2022). Differentially private
#' approximate quantiles. *ICML 2022*, 10751--10761.
#' @seealso [dp_mean()], [dp_accuracy()]
#' @examples
#' set.seed(1)
#' x <- 100 * rbeta(1000, 2, 5)
#' dp_median(x, bounds = c(0, 100), epsilon = 1)
#' # half the budget on a 95% interval for the population median
#' confint(dp_median(x, bounds = c(0, 100), epsilon = 1, spread = 0.5))
#' dp_quantile(x, probs = seq(0.1, 0.9, by = 0.1), bounds = c(0, 100), epsilon = 1)
#' @name dp_quantiles
NULL

#' @rdname dp_quantiles
#' @export
dp_quantile <- function(x, probs, bounds, epsilon, delta = 0, neighbours = c("add_remove", "replace_one"),
                        level = 0.95, by = NULL, secure = TRUE, spread = 0, ledger = NULL) {
  # the exponential mechanism is pure epsilon-DP whatever delta
  neighbours <- stats_charge(ledger, ledger_label("dp_quantile", substitute(x)), epsilon, delta, neighbours,
                             !missing(neighbours), pure = TRUE)
  check_data(x)
  check_values(probs, "probs", "probabilities in [0, 1]", function(v) v >= 0 & v <= 1, empty_ok = FALSE)
  bounds <- check_stat_bounds(bounds)
  s <- stats_settings(epsilon, delta, neighbours, level, secure, by, length(x))
  check_spread(spread)
  m <- length(probs)
  levels_m <- ceiling(log2(m + 1))
  joint <- m > 1 && m <= joint_max
  rate <- quantile_rate(epsilon * (1 - spread), m, length(x), s)
  if (joint) lambda_joint <- joint_rate(epsilon * (1 - spread), probs, length(x), s)
  # each interval endpoint is its own release on all the rows of its group
  rate_end <- if (spread > 0) exact_rate(epsilon * spread / (2 * m) / (2 * s$scale * (1 + 2^-10)), length(x))
  tab <- if (spread > 0) margin_table(level)
  values <- read_values(x, bounds, s, by)
  steps <- 2^32 - 1
  unit <- function(y) bounds[1] + y / steps * (bounds[2] - bounds[1])
  draw <- function() {
    bytes <- block_reader()
    lapply(values, function(v) {
      to_grid <- function(u) round((u - bounds[1]) / (bounds[2] - bounds[1]) * steps)
      y <- numeric(m)
      if (m == 1 && spread == 0) {
        # the ranks the sampler reads but for its rare far classes
        r0 <- floor(round(probs * length(v) * 1024) / 1024)
        w <- ceiling(65 * rate$t / rate$s) + 140
        y <- exp_quantile(lazy_positions(v, to_grid, c(max(1, r0 - w), min(length(v), r0 + w + 1))), probs,
                          0, steps + 1, rate, bytes)
        return(list(est = unit(y), low = NA_real_, high = NA_real_))
      }
      pos <- to_grid(sort.int(v, method = "radix"))
      y[order(probs)] <- if (joint) joint_quantiles(pos, sort(probs), 0, steps + 1, lambda_joint, bytes) else
        recursive_quantiles(sort(probs), pos, 0, steps + 1, rate, bytes)
      ends <- matrix(NA_real_, m, 2)
      if (spread > 0) {
        for (i in seq_len(m)) {
          r <- interval_ranks(length(pos), probs[i], rate_end$t / rate_end$s, tab)
          ends[i, ] <- vapply(r, function(t) exp_quantile(pos, probs[i], 0, steps + 1, rate_end, bytes, rank = t), 0)
        }
      }
      list(est = unit(y), low = pmin(unit(ends[, 1]), unit(ends[, 2]), unit(y)),
           high = pmax(unit(ends[, 1]), unit(ends[, 2]), unit(y)))
    })
  }
  found <- if (secure) draw() else with_byte_source(seeded_bytes, draw())
  labels <- paste0(format(100 * probs, trim = TRUE, digits = 7), "%")
  pick <- function(what) {
    out <- unlist(lapply(found, `[[`, what), use.names = FALSE)
    names(out) <- if (is.null(by)) labels else paste(rep(names(values), each = m), labels, sep = ":")
    out
  }
  est <- pick("est")
  lambda <- rate$s / rate$t
  accuracy <- quantile_accuracy(probs, length(x), epsilon * (1 - spread), s, level)
  mechanism <- sprintf("exponential mechanism on the data's intervals, sampled exactly%s",
                       if (m > 1) sprintf(", %d quantiles by recursive splitting (%d levels)", m, levels_m) else "")
  if (joint) {
    lambda <- lambda_joint
    mechanism <- sprintf("one exponential mechanism on the data's intervals for all %d quantiles (JointExp), drawn from exact ratios of its dynamic program's doubles", m)
  }
  if (spread > 0) {
    mechanism <- sprintf("%s; the interval from two order statistics a quantile (%.2f of the budget)", mechanism, spread)
  }
  out <- new_release(if (m == 1 && probs == 0.5) "median" else "quantiles", est, rep(accuracy, length(values)),
                     NA_real_, mechanism, 1 / lambda, s, bounds, bounds,
                     note = "Accuracy: in ranks of the data, where the intervals near each quantile are of about equal length")
  out$interval <- cbind(low = pick("low"), high = pick("high"))
  out
}

# The ranks p n -/+ c of an interval's endpoints, c the (1 + level) / 2
# quantile of B - E: B ~ N(0, n p (1 - p)) the sample's rank of the
# population quantile, E ~ Laplace(b) an endpoint's rank error under the
# exponential mechanism at rate 1 / b (intervals of about equal length).
# c = k(rho) sqrt(V), V = n p (1 - p) + w, k interpolated on a table in
# rho = n p (1 - p) / V.  With w >= (2 k' + max k)^2, c moves by at most
# min(p, 1 - p) / 2 when a row is added, so a target moves by p -/+ that,
# within [0, 1]: the utility's sensitivity stays 1.
interval_ranks <- function(n, p, b, tab) {
  w <- max(2 * b^2, (2 * tab$slope + max(tab$k))^2)
  v <- n * p * (1 - p)
  c <- stats::approx(tab$rho, tab$k, v / (v + w))$y * sqrt(v + w)
  c(p * n - c, p * n + c)
}

# The (1 + level) / 2 quantile k of N(0, rho) + Laplace of variance 1 - rho,
# on a grid of rho, and the largest slope between its points.
margin_table <- function(level) {
  g <- (1 + level) / 2
  rho <- seq(0, 1, by = 0.05)
  k <- vapply(rho, function(r) {
    if (r == 0) return(-sqrt(1 / 2) * log(2 * (1 - g)))
    if (r == 1) return(stats::qnorm(g))
    sg <- sqrt(r)
    b <- sqrt((1 - r) / 2)
    a <- sg^2 / (2 * b^2)
    cdf <- function(x) {
      stats::pnorm(x / sg) - 0.5 * (exp(a - x / b + stats::pnorm(x / sg - sg / b, log.p = TRUE)) -
                                      exp(a + x / b + stats::pnorm(-x / sg - sg / b, log.p = TRUE)))
    }
    stats::uniroot(function(x) cdf(x) - g, c(0, 50), tol = 1e-12)$root
  }, 0)
  list(rho = rho, k = k, slope = max(abs(diff(k) / diff(rho))))
}

#' @rdname dp_quantiles
#' @export
dp_median <- function(x, bounds, epsilon, delta = 0, neighbours = c("add_remove", "replace_one"), level = 0.95,
                      by = NULL, secure = TRUE, spread = 0, ledger = NULL) {
  neighbours <- stats_charge(ledger, ledger_label("dp_median", substitute(x)), epsilon, delta, neighbours,
                             !missing(neighbours), pure = TRUE)
  # charged above
  dp_quantile(x, 0.5, bounds, epsilon, delta, neighbours, level, by, secure, spread)
}

# The rate of one quantile, or of each of the recursive method's levels:
# sensitivity 1, or 2 under replace-one where n is not public (groups) or
# where a changed row can cross from one side of a split to the other.
quantile_rate <- function(epsilon, m, n, s) {
  sensitivity <- if (s$neighbours == "add_remove" || (s$public_n && m == 1)) 1 else 2
  exact_rate(epsilon / ceiling(log2(m + 1)) / (2 * sensitivity * (1 + 2^-10)), n)
}

# The stated accuracy in ranks of each quantile, in the order of probs.
quantile_accuracy <- function(probs, n, epsilon, s, level) {
  m <- length(probs)
  if (m > 1 && m <= joint_max) return(joint_accuracy(probs, joint_rate(epsilon, probs, n, s), level))
  rate <- quantile_rate(epsilon, m, n, s)
  rep(log(1 / (1 - level)) / (rate$s / rate$t), m)
}

# lambda rounded down to s / t, t = 2^k, with s small enough that s times a
# rank distance in units of 2^-10 stays below 2^53 for n rows.
exact_rate <- function(lambda, n) {
  bits <- max(8, min(20, 52 - 10 - ceiling(log2(n + 2))))
  k <- bits - 1 - floor(log2(lambda))
  k <- min(k, 47)
  list(s = max(1, floor(lambda * 2^k)), t = 2^k)
}

# The grid points of the quantiles at `probs` (sorted) of the sorted grid
# positions `pos`, all in [lo, hi): the middle one by the exponential
# mechanism, then each side recursively on its own rows and range.
recursive_quantiles <- function(probs, pos, lo, hi, rate, bytes) {
  m <- length(probs)
  if (m == 0) return(numeric(0))
  j <- (m + 1) %/% 2
  y <- exp_quantile(pos, probs[j], lo, hi, rate, bytes)
  if (m == 1) return(y)
  left <- pos <= y
  c(recursive_quantiles(probs[seq_len(j - 1)] / probs[j], pos[left], lo, y + 1, rate, bytes),
    y,
    recursive_quantiles((probs[-seq_len(j)] - probs[j]) / (1 - probs[j]), pos[!left], y, hi, rate, bytes))
}

# m draws y in [lo, hi) (one by default) with P(y) proportional to exp(-lambda |r(y) - p n|),
# r(y) = #{pos <= y}, lambda = s / t.  Rank distances are in units of 2^-10,
# so every exponent x = lambda (d - dmin) is (s (d - dmin)) / (t 2^10) for
# whole d: exact.  The weight of a grid point, exp(-x), is split as
# (3/8)^k (8 / (3 e))^k exp(-(x - k)), k = floor(x): a class k is drawn with
# probability proportional to its length times (3/8)^k by rejection from a
# proposal that is uniform on a window of classes around the heaviest and
# geometric beyond, then a point uniform in the class, kept after exact
# trials of 8 / (3 e) = P(Poisson(1) <= 3), k times, and of exp(-(x - k)).
# A proposal is kept with probability at least exp(-1) (8 / (3 e))^k* / (4 W)
# > 1/800 whatever the data (k* <= 22 since T* >= T_0 >= 1, W <= 45), so the
# time is bounded on average for every data set; the law is exactly the
# exponential mechanism's.
exp_quantile <- function(pos, p, lo, hi, rate, bytes, m = 1, rank = p * rows_of(pos)) {
  n <- rows_of(pos)
  at <- if (is.numeric(pos)) function(i) pos[i] else pos$at
  target <- round(rank * 1024)
  den <- rate$t * 1024
  # the intervals of ranks from..to that hold grid points: rank r is
  # [edge(r), edge(r + 1)), edge(0) = lo, edge(n + 1) = hi
  edge <- function(i) {
    out <- at(pmin(pmax(i, 1), max(n, 1)))
    out[i == 0] <- lo
    out[i == n + 1] <- hi
    out
  }
  ranks <- function(from, to) {
    r <- if (to >= from) from:to else numeric(0)
    start <- edge(r)
    len <- edge(r + 1) - start
    keep <- len > 0
    list(start = start[keep], len = len[keep], d = abs(r[keep] * 1024 - target))
  }
  # dmin, the least distance of an interval with grid points, from the ranks
  # near the target unless one beyond them could be nearer
  r0 <- min(max(floor(target / 1024), 0), n)
  a <- max(0, r0 - 64)
  z <- min(n, r0 + 64)
  look <- ranks(a, z)
  beyond <- min(if (a > 0) abs((a - 1) * 1024 - target) else Inf, if (z < n) abs((z + 1) * 1024 - target) else Inf)
  dmin <- if (length(look$d) && min(look$d) <= beyond) min(look$d) else min(ranks(0, n)$d)
  # the classes up to `top`, all on the ranks whose d < lim, are tabled; a
  # class beyond (proposed with probability below (3/8)^15) is looked up
  # on all the ranks when it is proposed
  top <- 64
  lim <- dmin + (top + 1) * den / rate$s
  tab <- ranks(max(0, floor((target - lim) / 1024)), min(n, ceiling((target + lim) / 1024)))
  num <- rate$s * (tab$d - dmin)
  k <- floor(num / den)
  near <- which(k <= top)
  ci <- k[near] + 1
  S <- as.vector(rowsum(tab$len[near], ci, reorder = TRUE))
  classes <- sort.int(unique(k[near]), method = "radix")
  plan <- class_plan(classes, S, (hi - lo) - sum(S), top)
  ord <- near[order(ci)]
  ends <- cumsum(tab$len[ord])
  offset <- c(0, cumsum(S))[seq_along(S)]
  kept <- sum(tab$len[near] * exp(-num[near] / den)) /
    exp(log(2 * plan$W) + plan$bstar * log(2) + classes[plan$star] * log(3 / 8))
  all <- NULL
  members <- function(c) {
    if (is.null(all)) {
      all <<- ranks(0, n)
      all$k <<- floor(rate$s * (all$d - dmin) / den)
    }
    which(all$k == c)
  }
  rounds <- 0
  got <- numeric(0)
  repeat {
    rounds <- count_round(rounds)
    tries <- min(2^16, max(64, ceiling((m - length(got) + 1) / kept)))
    kp <- classes[plan$star] + propose_classes(tries, plan, bytes)
    c_i <- match(kp, classes)
    Sp <- S[c_i]
    far <- which(kp > top)
    Sp[far] <- vapply(kp[far], function(c) sum(all$len[members(c)]), 0)
    ok <- !is.na(Sp) & Sp > 0
    kp <- kp[ok]
    c_i <- c_i[ok]
    Sp <- Sp[ok]
    bp <- ceiling_log2(Sp)
    ok <- class_kept(kp - classes[plan$star], bp - plan$bstar, plan, bytes)
    ok[ok] <- bern_scaled(Sp[ok], 1, bp[ok], bytes)
    kp <- kp[ok]
    c_i <- c_i[ok]
    Sp <- Sp[ok]
    if (!length(kp)) next
    u <- uniform_below_each(Sp, bytes)
    y <- numeric(length(u))
    x <- numeric(length(u))
    tabled <- which(kp <= top)
    if (length(tabled)) {
      v <- offset[c_i[tabled]] + u[tabled]
      h <- findInterval(v, ends)
      j <- ord[h + 1L]
      y[tabled] <- tab$start[j] + (v - c(0, ends)[h + 1L])
      x[tabled] <- num[j]
    }
    for (i in which(kp > top)) {
      who <- members(kp[i])
      cm <- cumsum(all$len[who])
      h <- findInterval(u[i], cm)
      j <- who[h + 1L]
      y[i] <- all$start[j] + (u[i] - c(0, cm)[h + 1L])
      x[i] <- rate$s * (all$d[j] - dmin)
    }
    kk <- floor(x / den)
    ok <- poisson_trials(kk, bytes)
    i <- which(ok)
    ok[i] <- bernoulli_exp(x[i] - kk[i] * den, den, bytes)
    # the proposals are i.i.d., so the first m kept are m i.i.d. draws
    got <- c(got, y[ok])
    if (length(got) >= m) return(got[seq_len(m)])
  }
}

rows_of <- function(pos) if (is.numeric(pos)) length(pos) else pos$n

# The grid positions of the sorted values v, read lazily: one quantile needs
# only the ranks near its target (and, rarely, all of them), so those are
# found by a partial sort (a selection, as quantile() does) and only they
# are sorted; any other rank asked for sorts the whole.  The positions are a
# non-decreasing map of the values, so the order statistics agree.
lazy_positions <- function(v, to_grid, near = NULL) {
  n <- length(v)
  whole <- NULL
  win <- NULL
  first <- 0
  if (!is.null(near) && 4 * (near[2] - near[1] + 1) < n) {
    ends <- c(near[1], near[2])
    part <- sort.int(v, partial = ends)
    win <- to_grid(sort.int(part[near[1]:near[2]], method = "radix"))
    first <- near[1]
  }
  at <- function(i) {
    if (is.null(whole) && !is.null(win) && length(i) && min(i) >= first && max(i) < first + length(win)) {
      return(win[i - first + 1])
    }
    if (is.null(whole)) whole <<- to_grid(sort.int(v, method = "radix"))
    whole[i]
  }
  list(n = n, at = at)
}

# The smallest b with 2^b >= S, for whole S >= 1, exactly.
ceiling_log2 <- function(S) {
  b <- ceiling(log2(S))
  b <- b + (2^b < S)
  b - (b > 0 & 2^(b - 1) >= S)
}

# The class proposal: k* the class of largest T = 2^b (3/8)^k (checked
# exactly against its neighbours, so that T_k <= T* everywhere it is
# compared), the window its classes from the least, dl = kmin - k* (never
# below -23: 2^b (8/3)^23 > 2^32 >= 2^b*), to D, with D the least for which
# every class beyond it has T_k / (C q_k) <= 1 under the geometric tail.
class_plan <- function(classes, S, beyond, top) {
  b <- ceiling_log2(S)
  L <- b * log(2) + classes * log(3 / 8)
  star <- which.max(L)
  repeat {
    near <- which(abs(classes - classes[star]) <= 30)
    above <- near[!rho_le_one(classes[near] - classes[star], b[near] - b[star])]
    if (!length(above)) break
    star <- above[which.max(L[above])]
  }
  dl <- classes[1] - classes[star]
  if (dl < -30) stop("internal error: a class below the window", call. = FALSE)
  bstar <- b[star]
  D <- 0
  repeat {
    W <- D - dl + 1
    # every class beyond D is at most as long as all of them together
    rest <- sum(S[classes - classes[star] > D]) + beyond
    bt <- if (rest > 0) ceiling_log2(rest) else bstar
    if (3^(D + 1) * 2^(bt - bstar) <= 5 * W * 8^D) break
    D <- D + 1
  }
  if (classes[star] + D >= top) stop("internal error: the window passes the tabled classes", call. = FALSE)
  list(star = star, bstar = bstar, dl = dl, D = D, W = D - dl + 1)
}

# rho = 2^db (3/8)^d <= 1, exactly (|d| <= 30).
rho_le_one <- function(d, db) {
  ifelse(d >= 0, 3^d <= 2^(3 * d - db), 2^(db - 3 * d) <= 3^(-d))
}

# Class offsets from k*: with probability 1/2 uniform on dl..D, otherwise D
# + 1 + G with P(G = g) = (5/8) (3/8)^g.
propose_classes <- function(m, plan, bytes) {
  tail <- as.integer(bytes(m)) >= 128L
  out <- numeric(m)
  out[!tail] <- plan$dl + uniform_below(sum(!tail), plan$W, bytes)
  g <- numeric(sum(tail))
  live <- seq_along(g)
  while (length(live)) {
    pass <- bernoulli_ratio(rep(3, length(live)), 8, bytes)
    g[live[pass]] <- g[live[pass]] + 1
    live <- live[pass]
  }
  out[tail] <- plan$D + 1 + g
  out
}

# Bernoulli(T_k / (C q_k)), C = 2 W T*: in the window rho = 2^db (3/8)^d,
# in the tail 2^db 3^(D + 1) / (5 W 8^D).
class_kept <- function(d, db, plan, bytes) {
  win <- d <= plan$D
  out <- logical(length(d))
  up <- which(win & d >= 0)
  out[up] <- bern_scaled(3^d[up], 1, 3 * d[up] - db[up], bytes)
  down <- which(win & d < 0)
  out[down] <- bern_scaled(rep(1, length(down)), 3^(-d[down]), -(db[down] - 3 * d[down]), bytes)
  tl <- which(!win)
  D <- plan$D
  out[tl] <- bern_scaled(rep(3^(D + 1), length(tl)), 5 * plan$W, 3 * D - db[tl], bytes)
  out
}

# Bernoulli(num / (den 2^E)) for whole num <= den 2^E, num, den <= 2^47 and
# whole E of either sign: a ratio below den (times a power of two) and the
# rest as fair bits.
bern_scaled <- function(num, den, E, bytes) {
  m <- length(num)
  den <- rep_len(den, m)
  E <- rep_len(E, m)
  neg <- E <= 0
  num[neg] <- num[neg] * 2^(-E[neg])
  E[neg] <- 0
  a <- pmin(E, pmax(0, ceiling(log2(num / den))))
  a <- a + (num > den * 2^a)
  a <- a - (a > 0 & num <= den * 2^(a - 1))
  out <- bernoulli_power_half(E - a, bytes)
  full <- den * 2^a
  for (v in unique(full[out])) {
    i <- which(out & full == v)
    out[i] <- bernoulli_ratio(num[i], v, bytes)
  }
  out
}

# Bernoulli(2^-m) for whole m >= 0: m fair bits, all zero.
bernoulli_power_half <- function(m, bytes) {
  out <- rep(TRUE, length(m))
  live <- which(m > 0)
  while (length(live)) {
    c <- pmin(m[live], 8)
    zero <- as.integer(bytes(length(live))) %/% 2L^(8L - c) == 0L
    out[live[!zero]] <- FALSE
    m[live] <- m[live] - c
    live <- live[zero & m[live] > 0]
  }
  out
}

# k uniform integers, each below its own m <= 2^53.
uniform_below_each <- function(m, bytes) {
  out <- numeric(length(m))
  todo <- which(m > 1)
  rounds <- 0
  while (length(todo)) {
    rounds <- count_round(rounds)
    v <- random_bits53(length(todo), bytes)
    limit <- floor(2^53 / m[todo]) * m[todo]
    ok <- v < limit
    out[todo[ok]] <- exact_mod(v[ok], m[todo[ok]])
    todo <- todo[!ok]
  }
  out
}

# k[i] trials each of Bernoulli(8 / (3 e)) = P(X <= 3), X ~ Poisson(1), all
# passing.  X is drawn exactly: K geometric, P(K = j) = 2^-(j + 1), kept with
# probability 2^(j - 1) / j!, which is 1/2, 1, 1, then a product of 2 / i.
poisson_trials <- function(k, bytes) {
  out <- rep(TRUE, length(k))
  live <- which(k > 0)
  while (length(live)) {
    small <- poisson1_at_most_3(length(live), bytes)
    out[live[!small]] <- FALSE
    k[live] <- k[live] - 1
    live <- live[small & k[live] > 0]
  }
  out
}

poisson1_at_most_3 <- function(m, bytes) poisson1(m, bytes) <= 3

poisson1 <- function(m, bytes) {
  out <- numeric(m)
  todo <- seq_len(m)
  rounds <- 0
  while (length(todo)) {
    rounds <- count_round(rounds)
    j <- zeros_before_one(length(todo), bytes)
    kept <- rep(TRUE, length(j))
    z <- which(j == 0)
    kept[z] <- bernoulli_ratio(rep(1, length(z)), 2, bytes)
    i <- which(j >= 3)
    step <- 3
    while (length(i)) {
      kept[i] <- bernoulli_ratio(rep(2, length(i)), step, bytes)
      i <- i[kept[i] & j[i] > step]
      step <- step + 1
    }
    out[todo[kept]] <- j[kept]
    todo <- todo[!kept]
  }
  out
}

# m draws of the number of zero bits before the first one bit.
zeros_before_one <- function(m, bytes) {
  out <- numeric(m)
  live <- seq_len(m)
  while (length(live)) {
    v <- as.integer(bytes(length(live)))
    z <- ifelse(v == 0L, 8, 7 - floor(log2(pmax(v, 1))))
    out[live] <- out[live] + z
    live <- live[v == 0L]
  }
  out
}

# ---- Several quantiles in one exponential mechanism (JointExp) ----------

# Up to this many quantiles are released jointly; the weights of more would
# leave the range of doubles (lengths up to 2^32 to the power m), and they
# are released by recursive splitting.
joint_max <- 12

# lambda for the joint utility, whose sensitivity is 2 (1 - min gap share)
# under add/remove (a row moves one gap's count by 1, and the targets by
# their shares, which add to 1), plus the targets' rounding to 2^-10; 2
# under replace-one at public n; twice the add/remove value with groups
# under replace-one.  The floating-point slack 2 eta is paid first.
joint_rate <- function(epsilon, probs, n, s) {
  m <- length(probs)
  share <- diff(c(0, sort(probs), 1))
  sens <- if (s$public_n) 2 else s$scale * (2 * (1 - min(share)) + (m + 2) * 2^-9)
  eta <- joint_slack(m, n)
  if (2 * eta > epsilon / 2) {
    stop("too many rows for a joint release at this epsilon (its floating-point slack would pass half of it)",
         call. = FALSE)
  }
  # beyond some 10^5 per quantile, more budget buys nothing: the rate stops
  # where the clip would pass its least
  min((epsilon - 2 * eta) / (2 * sens), 500 * 1024 / (m + 1))
}

# The stated accuracy of each quantile, in ranks: its rank error is the sum
# of the errors of the gaps below it, Laplace of scale 1 / lambda each and
# adding to 0 over all m + 1 (a bridge), so of variance 2 j (m + 1 - j) /
# ((m + 1) lambda^2) for the j-th; the normal quantile at `level`.
joint_accuracy <- function(probs, lambda, level) {
  m <- length(probs)
  j <- rank(probs, ties.method = "first")
  stats::qnorm((1 + level) / 2) * sqrt(2 * j * (m + 1 - j) / (m + 1)) / lambda
}
#
# Gillenwater, Joseph and Kulesza (2021): the m quantiles y_1 <= ... <= y_m
# (grid points) are drawn with probability proportional to
# exp(-lambda sum_j min(|c_j - g_j|, C)) over all non-decreasing tuples of
# the grid, c_j the rows in the j-th gap (between y_{j-1} and y_j, y_0 = lo
# and y_{m+1} = hi, in ranks) and g_j its target share of n.  The clip C
# (public) keeps every weight within the range of doubles; min(|.|, C)
# keeps the sensitivity.  The law is sampled from a dynamic program over
# the intervals between the data, in runs of quantiles sharing an interval
# (a run of k in an interval of L grid points has choose(L + k - 1, k)
# tuples).  The program is computed in double precision with sums and
# products of positive numbers only (and differences only where the clipped
# part of the sum bounds their error), no overflow and no underflow, so
# every message is within a relative error `joint_slack()`
# of its exact value; each choice is then drawn exactly in proportion to the
# computed doubles, and the grid points uniformly.  The law released is
# thus within a factor exp(+-eta) of the exact mechanism's for every
# output, whatever the data, and the rate is lowered to pay 2 eta.

# The relative error of the messages, bounded generously and from public
# settings only: a prefix sum or a filter over N positive terms errs by at
# most 6 N units of 2^-53 (exp() taken within 4 units), a window sum by its
# width, a difference of two by at most twice that (its parts are at most
# the whole); each of the m levels adds one of each and a sum over the
# runs.  Each of the at most 2 m draws of a release is a ratio of two such
# numbers, so its probability errs by a factor within exp(+-2 delta).  N is
# taken as 2^26, or the power of two at or above n beyond it, so that the
# rate does not move with the data.
joint_slack <- function(m, n) {
  N <- max(2^26, 2^ceiling(log2(n + 2)))
  delta <- m * (16 * N + 64 * (m + 8)) * 2^-53
  4 * m * delta
}

# The clip, a multiple of 2^-10, so that lambda C (m + 1) <= 500 (joint_rate()
# keeps lambda low enough for C >= 2^-10).
joint_clip <- function(lambda, m) max(2^-10, floor(1024 * 500 / (lambda * (m + 1))) / 1024)

# For window starts s = from + 0:(len - 1) (s may be negative), the sums
# sum_{t = s}^{s + w - 1} F[t] exp(-lambda (t - s)) over F[0..N-1] (zero
# outside).  The windows are cut at blocks of width w (van Herk), so each is
# a suffix of one block and a prefix of the next, both sums of positive
# terms: a window never reaches past its end, as a filter's would.
window_start <- function(F, w, lambda, from, len) {
  if (w <= 0 || len <= 0) return(numeric(max(len, 0)))
  # padded so that the first start opens a block: index q = t + lead
  lead <- (-from) %% w + w * max(0, ceiling(-from / w))
  first <- (from + lead) %/% w
  K <- first + ceiling(len / w) + 2
  Fp <- c(numeric(lead), F)
  Fp <- c(Fp, numeric(max(0, K * w - length(Fp))))[seq_len(K * w)]
  # a block a row, its offsets the columns
  M <- matrix(Fp * exp(-lambda * (0:(w - 1))), nrow = K, byrow = TRUE)
  rows <- first + seq_len(ceiling(len / w))
  # from q to its block's end, exp(-lambda (t - q)) = exp(-lambda (t - bs)) exp(lambda r) ...
  out <- block_cumsum(M, up = TRUE)[rows, , drop = FALSE] * rep(exp(lambda * (0:(w - 1))), each = length(rows))
  # ... and into the next block, r of its offsets
  if (w > 1) {
    pre <- block_cumsum(M, up = FALSE)[rows + 1, seq_len(w - 1), drop = FALSE]
    out[, -1] <- out[, -1] + pre * rep(exp(-lambda * (w - seq_len(w - 1))), each = length(rows))
  }
  as.vector(t(out))[seq_len(len)]
}

# Cumulative sums along each row, from the left (or from the right),
# looping over the shorter side.
block_cumsum <- function(M, up = FALSE) {
  w <- ncol(M)
  if (w <= nrow(M)) {
    cols <- if (up) rev(seq_len(w - 1)) else seq_len(w - 1) + 1
    step <- if (up) 1 else -1
    for (i in cols) M[, i] <- M[, i] + M[, i + step]
  } else {
    for (j in seq_len(nrow(M))) M[j, ] <- if (up) rev(cumsum(rev(M[j, ]))) else cumsum(M[j, ])
  }
  M
}

# G(i) = sum_{i' < i} F(i') kappa(i - i'), kappa(d) = exp(-lambda min(|d - g|, C)),
# for i = 0..N-1, by the kernel's four pieces in d: clipped below the target,
# rising to it, falling from it, clipped beyond.
gap_convolve <- function(F, g, lambda, C) {
  N <- length(F)
  clip <- exp(-lambda * C)
  d0 <- max(1, ceiling(g))
  dh <- d0 - 1
  dl <- max(1, floor(g - C) + 1)
  d1 <- max(d0, ceiling(g + C) - 1)
  P <- cumsum(F)
  # v[i - k], zero before the start
  at <- function(v, k) if (k >= N) numeric(N) else c(numeric(k), v[seq_len(N - k)])
  # clipped, d in 1..dl - 1 and d > d1: prefix sums; a difference of two is
  # exact enough, since all of G(i) is at least clip P(i - 1)
  out <- clip * at(P, d1 + 1)
  if (dl > 1) out <- out + clip * (at(P, 1) - at(P, dl))
  # rising, d in dl..dh: weight exp(-lambda (g - d)), by blocks (a filter
  # would reach the rows at and after i, which G(i) may be far below)
  if (dh >= dl) out <- out + exp(-lambda * (g - dh)) * window_start(F, dh - dl + 1, lambda, -dh, N)
  # falling, d in d0..d1: weight exp(-lambda (d - g)), a causal filter less
  # its part beyond d1, whose weights are below the clip
  A <- as.numeric(stats::filter(F, exp(-lambda), method = "recursive"))
  out + exp(-lambda * (d0 - g)) * (at(A, d0) - exp(-lambda * (d1 - d0 + 1)) * at(A, d1 + 1))
}

# The joint draw: sorted grid positions `pos` in [lo, hi), sorted `probs`,
# rate lambda.  Returns the m grid points, non-decreasing.
joint_quantiles <- function(pos, probs, lo, hi, lambda, bytes, C = joint_clip(lambda, length(probs))) {
  n <- length(pos)
  m <- length(probs)
  N <- n + 1
  start <- c(lo, pos)
  len <- c(pos, hi) - start
  target <- c(0, round(probs * n * 1024) / 1024, n)
  g <- diff(target)
  kappa <- function(j, d) exp(-lambda * pmin(abs(d - g[j]), C))
  # tuples of k grid points, non-decreasing, in each interval
  cnt <- list(len)
  for (k in seq_len(m - 1) + 1) cnt[[k]] <- cnt[[k - 1]] * ((len + (k - 1)) / k)
  stay <- kappa(seq_len(m + 1), 0)
  # run weight: the gaps inside a run of quantiles j - k + 1..j are empty
  inside <- function(j, k) if (k > 1) prod(stay[(j - k + 2):j]) else 1
  G <- vector("list", m)
  Fm <- vector("list", m)
  G[[1]] <- kappa(1, 0:n)
  term <- function(j, k, i) G[[j - k + 1]][i + 1] * cnt[[k]][i + 1] * inside(j, k)
  for (j in seq_len(m)) {
    f <- G[[j]] * cnt[[1]]
    for (k in seq_len(j - 1) + 1) f <- f + G[[j - k + 1]] * cnt[[k]] * inside(j, k)
    Fm[[j]] <- f
    if (j < m) G[[j + 1]] <- gap_convolve(f, g[j + 1], lambda, C)
  }
  live <- unlist(Fm)
  live <- live[live > 0]
  if (length(live) && (max(live) > 2^1000 || min(live) < 2^-1000)) {
    stop("internal error: the joint weights leave the range of doubles", call. = FALSE)
  }
  # backwards: the interval of the last run, its length, then the run before
  y <- numeric(m)
  j <- m
  i <- draw_weighted(Fm[[m]] * kappa(m + 1, n - (0:n)), bytes) - 1
  repeat {
    k <- draw_weighted(vapply(seq_len(j), function(k) term(j, k, i), 0), bytes)
    y[(j - k + 1):j] <- start[i + 1] + uniform_multiset(k, len[i + 1], bytes)
    j <- j - k
    if (j == 0) return(y)
    before <- 0:(i - 1)
    i <- draw_weighted(Fm[[j]][before + 1] * kappa(j + 1, i - before), bytes) - 1
  }
}

# An index drawn with probability exactly w[i] / sum(w), w finite doubles
# >= 0 (the nonzero ones normal): w = M 2^e with M a whole number in
# [2^52, 2^53); the exponent class e is drawn with probability proportional
# to the number of its members times 2^e (as whole numbers, scaled by
# 2^(D - E) below the top class E, and the classes more than D below it
# lumped at weight 1 a member), a member uniformly, and it is kept with
# probability M / 2^53 (times 2^(D - E + e) in the lump).
draw_weighted <- function(w, bytes, D = NULL) {
  idx <- which(w > 0)
  if (!length(idx)) stop("internal error: no weight to draw from", call. = FALSE)
  if (length(idx) == 1) return(idx)
  v <- w[idx]
  e <- binade(v)
  if (is.null(D)) D <- max(0, min(30, 51 - ceiling(log2(length(v) + 1))))
  d <- max(e) - e
  cls <- pmin(d, D + 1)
  size <- tabulate(cls + 1, D + 2)
  ends <- cumsum(size * c(2^(D - 0:D), 1))
  rounds <- 0
  repeat {
    rounds <- count_round(rounds)
    c_i <- findInterval(uniform_below(1, ends[length(ends)], bytes), ends) + 1
    a <- which(cls == c_i - 1)[1 + uniform_below(1, size[c_i], bytes)]
    keep <- if (d[a] > D) bernoulli_power_half(d[a] - D, bytes) else TRUE
    if (keep && bernoulli_ratio(v[a] * 2^(52 - e[a]), 2^53, bytes)) return(idx[a])
  }
}

# e with 2^e <= v < 2^(e + 1), for normal doubles v > 0: log2's rounding
# repaired for the few near a power of two.
binade <- function(v) {
  l <- log2(v)
  e <- floor(l)
  near <- which(abs(l - round(l)) < 1e-9)
  if (length(near)) {
    en <- round(l[near])
    en <- en - (2^en > v[near])
    e[near] <- en + (2^(en + 1) <= v[near])
  }
  e
}

# k grid points, non-decreasing, uniform among the choose(L + k - 1, k)
# such tuples of 0..L-1: a uniform k-subset of 0..L+k-2, drawn one at a
# time among the values left, less 0, 1, ..., k - 1.
uniform_multiset <- function(k, L, bytes) {
  chosen <- numeric(0)
  for (t in seq_len(k)) {
    x <- uniform_below(1, L + k - 1 - (t - 1), bytes)
    for (c in sort(chosen)) if (c <= x) x <- x + 1
    chosen <- c(chosen, x)
  }
  sort(chosen) - (0:(k - 1))
}
