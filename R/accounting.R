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
#' amplification and no advanced composition; tighter accountants give less
#' noise for the same budget. Replacing one row instead of adding or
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
