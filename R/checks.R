# A short description of a bad argument, for error messages.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.factor(x)) return("a factor")
  if (is.function(x)) return("a function")
  if (!is.atomic(x) && !is.array(x)) return(sprintf("an object of class \"%s\"", class(x)[1]))
  if (is.atomic(x) && length(x) == 1L && is.null(dim(x))) {
    return(if (is.character(x)) sprintf("\"%s\"", x) else format(x))
  }
  kind <- if (is.matrix(x)) "matrix" else if (is.array(x)) "array" else "vector"
  type <- typeof(x)
  article <- if (substr(type, 1, 1) %in% c("a", "e", "i", "o", "u")) "an" else "a"
  sprintf("%s %s %s of length %s", article, type, kind, format(length(x)))
}

check_numeric <- function(x, name) {
  if (!is.numeric(x) && !(is.logical(x) && all(is.na(x)))) {
    stop(sprintf("`%s` must be numeric, not %s", name, describe(x)), call. = FALSE)
  }
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE, not %s", name, describe(x)), call. = FALSE)
  }
}
