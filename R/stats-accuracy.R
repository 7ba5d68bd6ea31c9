#' The accuracy of a private statistic, before release
#'
#' `dp_accuracy("mean", n = 1000, bounds = c(0, 100), epsilon = 1)` gives the
#' noise-only half-width at `level` that a release with these public
#' settings comes with, without data: the `accuracy` of the
#' [`"dp_release"`][dp_release] a call of [dp_mean()] (and the others) returns.
#'
#' For a count, a sum, a histogram or a table cell, and a mean under
#' replace-one, the noise is one Laplace or Gaussian value and the
#' half-width is exact. For a mean under add/remove, and a variance, it
#' combines several, by the normal approximation and the delta method at
#' `n`, with the mean (or the centred mean) at the midpoint of the bounds,
#' where its count's (and the variance's centred sum's) noise weighs least;
#' nearer a bound the error grows, up to 1.49 times for a mean at a bound. For a quantile it is in ranks (see
#' [dp_quantile()]). `n` is public here; for a release under add/remove it
#' stands for the number of rows the user expects.
#'
#' @param statistic One of `"count"`, `"sum"`, `"mean"`, `"var"`, `"sd"`,
#'   `"quantile"`, `"histogram"`, `"table"`.
#' @param n The number of rows (per group), a single whole number `>= 2`.
#' @param bounds The public bounds (for counts, histograms and tables
#'   `NULL`).
#' @param probs For `"quantile"`, the number of probabilities released
#'   together is `length(probs)`.
#' @param spread For `"mean"`, `"var"` and `"sd"`: the share of the budget
#'   the release spends on its spread (see [dp_mean()]).
#' @inheritParams dp_moments
#' @return A single number: the half-width, in the statistic's units (ranks
#'   for a quantile).
#' @seealso [dp_mean()], [dp_quantile()], [dp_table()]
#' @examples
#' dp_accuracy("mean", n = 1000, bounds = c(0, 100), epsilon = 1)
#' dp_accuracy("count", n = 1000, epsilon = 0.5)
#' @export
dp_accuracy <- function(statistic, n, bounds = NULL, epsilon, delta = 0,
                        neighbours = c("add_remove", "replace_one"), level = 0.95, probs = 0.5, spread = 0) {
  statistic <- check_choice(statistic, "statistic", c("count", "sum", "mean", "var", "sd", "quantile",
                                                      "histogram", "table"))
  check_whole(n, "n", "a single whole number >= 2", lower = 2, upper = 2^52)
  s <- stats_settings(epsilon, delta, neighbours, level, TRUE, NULL, n)
  if (statistic %in% c("count", "histogram", "table")) {
    sens <- if (statistic == "count" || s$neighbours == "add_remove") 1 else if (delta == 0) 2 else sqrt(2)
    if (statistic == "count" && s$public_n) return(0)
    return(noise_halfwidth(noise_sd(sens, 1, s), level, s))
  }
  if (statistic == "quantile") {
    return(max(quantile_accuracy(probs, n, epsilon, s, level)))
  }
  bounds <- check_stat_bounds(bounds)
  check_spread(spread)
  keep <- 1 - spread
  w <- bounds[2] - bounds[1]
  if (statistic == "sum") {
    return(noise_halfwidth(noise_sd(if (s$public_n) w else max(abs(bounds)), 1, s), level, s))
  }
  if (statistic == "mean") {
    if (s$public_n) return(noise_halfwidth(noise_sd(w, keep, s) / n, level, s))
    return(noise_halfwidth(noise_sd(w / 2, (1 - mean_count_share(s)) * keep, s) / n, level, s, single = FALSE))
  }
  # var and sd: the variance's noise at the centre (S = 0), where the count
  # weighs through the variance itself, taken at its largest, w^2 / 4
  design <- var_design(s, spread, w)
  count <- if (s$public_n) 0 else w^2 / 4 / (n - 1) * noise_sd(1, design$share[["count"]], s)
  sd <- sqrt((noise_sd(w^2 / 4, design$share[["squares"]], s) / (n - 1))^2 + count^2)
  v <- noise_halfwidth(sd, level, s, single = FALSE)
  if (statistic == "var") v else v / (2 * sqrt(w^2 / 4))
}
