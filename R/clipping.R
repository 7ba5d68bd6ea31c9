#' Clip the rows of a gradient matrix to an L2 bound
#'
#' Treats every row of `gradients` as one example's gradient and scales each
#' row whose Euclidean norm exceeds `max_norm` down onto the bound; every other
#' row is copied unchanged. This is the clipping step of differentially
#' private gradient descent: after it, adding or removing one example changes
#' the sum of the rows by a vector of L2 norm at most `max_norm`.
#'
#' The result is defined to the bit: each row's sum of squares runs left to
#' right over the columns, the row's factor `max_norm / norm` is rounded once,
#' and each output element is one rounded product of the input element and
#' that factor. So a clipped row's norm equals `max_norm` up to rounding, and
#' repeated calls, builds and compiler flags give the same bits.
#'
#' Rows whose norm is exactly `max_norm` are kept (the test is strict). Zero
#' rows stay zero. Rows containing `NaN` or `NA` pass through unchanged, as
#' do rows whose squares underflow to a norm of zero. A row containing an
#' infinite entry, or whose squares overflow, has an infinite norm: for a
#' finite bound its finite entries become zeros and its infinite ones `NaN`.
#'
#' @param gradients A numeric (double, integer or logical) matrix with one row
#'   per example.
#' @param max_norm A single number `>= 0`: the bound on each row's L2 norm.
#'   `Inf` means no clipping.
#' @return A double matrix of the same dimensions and dimnames as
#'   `gradients`; the input is not modified. Other attributes are dropped.
#' @seealso [rlaplace()] for the noise, [laplace_sum_scale()] for its scale.
#' @examples
#' g <- rbind(c(3, 4), c(1, 0), c(0, 0), c(-6, 8))
#' clip_gradients(g, max_norm = 2.5)
#' sqrt(rowSums(clip_gradients(g, 2.5)^2))
#'
#' # integer and logical matrices are accepted
#' clip_gradients(matrix(1:6, 2), 1)
#' @export
clip_gradients <- function(gradients, max_norm) {
  check_matrix(gradients, "gradients")
  check_number(max_norm, "max_norm", "a single number >= 0 (Inf for no clipping)",
               function(v) v >= 0)
  # Convert here rather than in the routine, so a conversion that runs out
  # of memory fails in R and not halfway through a compiled call.
  if (!is.double(gradients)) storage.mode(gradients) <- "double"
  out <- .Call(`_Quorvantis_clip_gradients_cpp`, gradients, as.double(max_norm))
  dn <- dimnames(gradients)
  if (!is.null(dn)) dimnames(out) <- dn
  out
}
