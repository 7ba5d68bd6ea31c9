#' Clip the rows of a gradient matrix to an L2 bound
#'
#' @param gradients A numeric matrix, one row per example.
#' @param max_norm The bound on each row's Euclidean norm.
#' @return A double matrix of the same dimensions.
#' @export
clip_gradients <- function(gradients, max_norm) {
  .Call(`_Quorvantis_clip_gradients_cpp`, gradients, max_norm)
}
