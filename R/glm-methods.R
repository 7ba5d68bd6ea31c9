#' Methods for private GLM fits
#'
#' The usual methods for a fit of [dp_glm()]. Each works from what the fit
#' keeps: the released coefficients, the public settings and the privacy
#' spent. No data is kept, so the methods that would need it say so in an
#' error: [fitted()], [residuals()] and [deviance()] (compute them on data
#' you may use, with [predict()] on it).
#'
#' * `print()` shows the call, the coefficients and the privacy spent;
#'   `summary()` adds what was taken as public, the noise and its source,
#'   and for a fit with `inference = TRUE` the columns "Std. Error",
#'   "z value" and "Pr(>|z|)"; see [vcov() and confint()][dp_glm_inference].
#' * `coef()` gives the coefficients (for a multinomial fit a matrix, one
#'   row per class but the first, as [nnet::multinom()] gives them); `nobs()` the number of rows `n`
#'   (`nrow(data)`, blank rows included); `family()`, `formula()` and
#'   `terms()` what their names say.
#' * `predict(object, newdata, type)` evaluates the model on `newdata`, a
#'   data frame with the model's variables: `type = "link"` (the default)
#'   gives the linear predictor `X theta`, `type = "response"` the mean
#'   `linkinv(X theta)` (a probability for `binomial()`, a rate for
#'   `poisson()`). For a `"multinomial"` fit, as for [nnet::multinom()],
#'   `type = "class"` (the default) gives the most probable class, a factor
#'   with the declared levels, `type = "probs"` (or `"response"`) a matrix
#'   of class probabilities, one column per class, and `type = "link"` the
#'   matrix of linear predictors, one column per class but the first. A row with a missing value gives `NA`. Factor levels are
#'   the fit's declared ones. Columns with public bounds are clamped and
#'   scaled as in the fit, so `newdata` is in the data's own units, and so
#'   is the prediction of a bounded response.
#'
#' @param object,x A fit from [dp_glm()] (for `print.summary.dp_glm()`, its
#'   summary).
#' @param newdata A data frame holding the model's variables.
#' @param type `NULL` for the default, or one of `"link"` and `"response"`;
#'   for a multinomial fit also `"class"` and `"probs"`.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @return `predict()` a numeric vector named by the rows of `newdata`;
#'   `summary()` an object of class `"summary.dp_glm"`; `coef()` a named
#'   vector; `nobs()` a whole number; the others what their generics return.
#' @seealso [dp_glm()]
#' @examples
#' set.seed(1)
#' d <- data.frame(a = runif(2000), g = factor(sample(c("p", "q"), 2000, TRUE)))
#' d$y <- rbinom(2000, 1, plogis(-1 + 2 * d$a + 0.5 * (d$g == "q")))
#' fit <- dp_glm(y ~ a + g, d, epsilon = 1, delta = 1e-6)
#' coef(fit)
#' nobs(fit)
#' formula(fit)
#' predict(fit, data.frame(a = c(0.1, 0.9), g = c("p", "q")), type = "response")
#' summary(fit)
#' @name dp_glm-methods
NULL

#' @rdname dp_glm-methods
#' @export
print.dp_glm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Differentially private GLM (", x$family$family, ", ", x$family$link, " link)\n", sep = "")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\nCoefficients:\n", sep = "")
  print(format(x$coefficients, digits = digits), quote = FALSE)
  cat("\n", privacy_line(x$privacy), "\n", sep = "")
  invisible(x)
}

neighbour_words <- c(add_remove = "one row added or removed (zero-out)", replace_one = "one row replaced")

privacy_line <- function(p) {
  sprintf("(epsilon = %s, delta = %s)-DP, %s accounting, neighbours: %s",
          format(signif(p$epsilon, 4)), format(p$delta), p$accountant,
          neighbour_words[[p$neighbours]])
}

# The truth about the noise: none, seeded or secure.
noise_line <- function(p) {
  if (p$noise_multiplier == 0) return("no noise (noise_multiplier = 0): the fit is not private")
  if (isTRUE(p$secure)) {
    return("noise and sampling from the system's secure source (secure = TRUE)")
  }
  "noise and sampling seeded from R's generator: reproducible, not hardened for release (see secure = TRUE)"
}

#' @rdname dp_glm-methods
#' @export
summary.dp_glm <- function(object, ...) {
  estimate <- coefficient_vector(object$coefficients)
  table <- cbind(Estimate = estimate)
  if (!is.null(object$inference)) {
    se <- sqrt(diag(object$inference$vcov))
    z <- estimate / se
    table <- cbind(table, "Std. Error" = se, "z value" = z, "Pr(>|z|)" = 2 * stats::pnorm(-abs(z)))
  }
  structure(list(call = object$call, family = object$family, n = object$n,
                 formula = object$formula, xlevels = object$xlevels, bounds = object$bounds,
                 scaled_terms = object$scaled_terms, coefficients = table,
                 privacy = object$privacy,
                 inference = object$inference[c("share", "noise_multiplier")]),
            class = "summary.dp_glm")
}

#' @rdname dp_glm-methods
#' @export
print.summary.dp_glm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  p <- x$privacy
  cat("Differentially private GLM (", x$family$family, ", ", x$family$link, " link), n = ",
      x$n, "\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\nCoefficients:\n", sep = "")
  if (ncol(x$coefficients) > 1L) {
    stats::printCoefmat(x$coefficients, digits = digits, signif.legend = FALSE)
    cat(inference_line(), "\n", sep = "")
  } else {
    print(x$coefficients, digits = digits)
  }
  levels <- if (length(x$xlevels)) {
    paste0(", the declared levels of ", paste0("`", names(x$xlevels), "`", collapse = ", "))
  } else ""
  cat("\nPrivacy: ", privacy_line(p), "\n",
      "  noise multiplier ", format(signif(p$noise_multiplier, 4)), " (Gaussian sd ",
      format(signif(p$noise_multiplier * p$max_norm, 4)), " on each gradient sum)\n",
      "  ", p$steps, " steps, Poisson sample rate ", format(signif(p$sample_rate, 4)),
      ", clipping bound ", format(p$max_norm), "\n",
      "  ", noise_line(p), "\n",
      if (length(x$inference)) paste0(release_line(x$inference), "\n"),
      "Taken as public: n = nrow(data), the formula", levels,
      if (length(x$bounds)) ", the bounds", ", the clipping bound and the settings\n",
      sep = "")
  if (length(x$bounds)) {
    cat("Bounds: ", paste(sprintf("%s in [%s, %s]", names(x$bounds), vapply(x$bounds, function(b) format(b[1]), ""),
                                  vapply(x$bounds, function(b) format(b[2]), "")), collapse = ", "), "\n", sep = "")
    cat(if (length(x$scaled_terms)) {
      sprintf("  coefficients of terms in %s are per unit of the column scaled to [0, 1] by its bounds: those terms are not linear in it",
              paste0("`", x$scaled_terms, "`", collapse = ", "))
    } else "  coefficients in the data's own units", "\n", sep = "")
  }
  invisible(x)
}

# A multinomial fit's coefficient matrix as one vector, "class:column".
coefficient_vector <- function(b) {
  if (!is.matrix(b)) return(b)
  stats::setNames(c(t(b)), coefficient_names(colnames(b), c("", rownames(b))))
}

#' @rdname dp_glm-methods
#' @export
coef.dp_glm <- function(object, ...) object$coefficients

#' @rdname dp_glm-methods
#' @importFrom stats nobs family formula terms fitted residuals deviance
#' @export
nobs.dp_glm <- function(object, ...) object$n

#' @rdname dp_glm-methods
#' @export
family.dp_glm <- function(object, ...) object$family

#' @rdname dp_glm-methods
#' @export
formula.dp_glm <- function(x, ...) x$formula

#' @rdname dp_glm-methods
#' @export
terms.dp_glm <- function(x, ...) x$terms

keeps_no_data <- function(what) {
  stop(sprintf("a private fit keeps no data, so it has no %s; use predict() on data you may use", what),
       call. = FALSE)
}

#' @rdname dp_glm-methods
#' @export
fitted.dp_glm <- function(object, ...) keeps_no_data("fitted values")

#' @rdname dp_glm-methods
#' @export
residuals.dp_glm <- function(object, ...) keeps_no_data("residuals")

#' @rdname dp_glm-methods
#' @export
deviance.dp_glm <- function(object, ...) keeps_no_data("deviance")

#' @rdname dp_glm-methods
#' @export
predict.dp_glm <- function(object, newdata, type = NULL, ...) {
  multinomial <- identical(object$family$family, "multinomial")
  types <- if (multinomial) c("class", "probs", "response", "link") else c("link", "response")
  type <- if (is.null(type)) types[[1L]] else check_choice(type, "type", types)
  if (missing(newdata) || !is.data.frame(newdata)) {
    arg_error("newdata", "a data frame (the fit keeps no data)",
              if (missing(newdata)) NULL else newdata, what = if (missing(newdata)) "missing" else describe(newdata))
  }
  tt <- stats::delete.response(object$terms)
  bounds <- object$bounds
  frame <- stats::model.frame(tt, apply_bounds(newdata, bounds), na.action = stats::na.pass,
                              xlev = object$xlevels)
  x <- stats::model.matrix(tt, frame, contrasts.arg = object$contrasts)
  b <- if (length(bounds)) object$scaled_coefficients else object$coefficients
  if (multinomial) {
    eta <- x %*% t(b)
    dimnames(eta) <- list(rownames(newdata), rownames(b))
    if (type == "link") return(eta)
    probs <- softmax(eta)
    classes <- object$classes
    dimnames(probs) <- list(rownames(newdata), classes)
    if (type != "class") return(probs)
    best <- max.col(probs, ties.method = "first")
    return(stats::setNames(factor(classes[best], levels = classes), rownames(newdata)))
  }
  eta <- drop(x %*% b)
  lhs <- if (attr(object$terms, "response") == 1L) attr(object$terms, "variables")[[2L]]
  if (is.symbol(lhs) && as.character(lhs) %in% names(bounds)) {
    b <- bounds[[as.character(lhs)]]
    eta <- b[1] + (b[2] - b[1]) * eta
  }
  names(eta) <- rownames(newdata)
  if (type == "link") eta else object$family$linkinv(eta)
}
