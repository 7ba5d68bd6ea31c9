#' Methods for private GLM fits
#'
#' The usual methods for a fit of [dp_glm()]. Each works from what the fit
#' keeps: the released coefficients, the public settings and the privacy
#' spent. No data is kept, so the methods that would need it say so in an
#' error: [fitted()], [residuals()] and [deviance()] (compute them on data
#' you may use, with [predict()] on it), and [logLik()], [AIC()], [BIC()],
#' `extractAIC()` and [anova()], statistics of the rows that are not
#' released. [tidy() and glance()][dp_glm-tidy] are given for the generics
#' package.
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
#'   is the prediction of a bounded response. An argument `predict()` does
#'   not take is an error.
#' * `predict(object, newdata, type, se.fit = TRUE)`, for a fit with
#'   `inference = TRUE`, gives a list of `fit`, the prediction, and
#'   `se.fit`, its standard errors from [vcov()][dp_glm_inference]: on the
#'   link scale `sqrt(diag(X V X'))`, `X` the model matrix of `newdata` and
#'   `V` the covariance of the coefficients; for `type = "response"` times
#'   the derivative of the inverse link (the delta method, as
#'   [predict.glm()] does), and for a multinomial fit, for each class's
#'   probability, by the delta method through the softmax. There is no
#'   `residual.scale`: a dispersion would be computed from the rows.
#' * `model.matrix(object, data)` gives the model matrix of `data` in the
#'   units of `coef()`, so that `model.matrix(object, data) %*% coef(object)`
#'   is `predict(object, data)` (for a multinomial fit, with `t(coef())`;
#'   for a bounded response, when its coefficients are in its units):
#'   factors on the declared levels and bounded columns clamped to their
#'   bounds, in the data's own units for a main effect, scaled to
#'   `[0, 1]` in a term where its coefficients stay per unit of the scaled
#'   column (see [dp_glm()], Public bounds). `data` must be given.
#'
#' @param object,x A fit from [dp_glm()] (for `print.summary.dp_glm()`, its
#'   summary).
#' @param newdata A data frame holding the model's variables, or a table or
#'   file as [dp_glm()]'s `data` takes (see [dp_table_source()], Predicting
#'   on a table).
#' @param type `NULL` for the default, or one of `"link"` and `"response"`;
#'   for a multinomial fit also `"class"` and `"probs"`.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @return `predict()` a numeric vector named by the rows of `newdata` (a
#'   matrix or factor for a multinomial fit; unnamed, in the rows' order,
#'   for a table), with `se.fit = TRUE` a list of
#'   `fit` and `se.fit` of that shape; `model.matrix()` a matrix with the
#'   attributes `assign` and `contrasts`;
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
#' new <- data.frame(a = c(0.1, 0.9), g = c("p", "q"))
#' predict(fit, new, type = "response")
#' model.matrix(fit, new) %*% coef(fit)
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
    if (length(diagnostic_problems(object$inference$diagnostic))) se[] <- NA_real_
    z <- estimate / se
    table <- cbind(table, "Std. Error" = se, "z value" = z, "Pr(>|z|)" = 2 * stats::pnorm(-abs(z)))
  }
  structure(list(call = object$call, family = object$family, n = object$n,
                 formula = object$formula, xlevels = object$xlevels, bounds = object$bounds,
                 scaled_terms = object$scaled_terms, coefficients = table,
                 privacy = object$privacy,
                 inference = object$inference[intersect(c("share", "noise_multiplier", "method", "diagnostic"),
                                                        names(object$inference))]),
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
      "  noise multiplier ", format(signif(p$noise_multiplier, 4)),
      if (identical(p$method, "newton")) " (Gaussian, on each release scaled to sensitivity 1)\n"
      else paste0(" (Gaussian sd ", format(signif(p$noise_multiplier * p$max_norm, 4)), " on each gradient sum)\n"),
      if (identical(p$method, "newton")) {
        paste0("  ", p$steps, " full-batch releases (a warm start and ", p$steps - 1L,
               " Newton steps), score clipped at ", format(signif(p$max_norm, 4)), ", Hessian rows at ",
               format(signif(p$hessian_bound, 4)), "\n")
      } else {
        paste0("  ", p$steps, " steps, Poisson sample rate ", format(signif(p$sample_rate, 4)),
               ", clipping bound ", format(p$max_norm), "\n")
      },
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

# Errors, not silence, for an argument a method does not take; names
# only, never a value, which could be the data.
check_dots <- function(dots, method, takes) {
  if (!length(dots)) return(invisible())
  given <- names(dots)
  what <- if (is.null(given) || !nzchar(given[[1L]])) "an unnamed argument" else sprintf("`%s`", given[[1L]])
  stop(sprintf("%s is not an argument of %s for a dp_glm() fit, which takes %s", what, method, takes),
       call. = FALSE)
}

check_newdata <- function(newdata, given, name = "newdata") {
  if (!given || !is.data.frame(newdata)) {
    arg_error(name, "a data frame (the fit keeps no data)", NULL,
              what = if (!given) "missing" else describe(newdata))
  }
}

# The model matrix predict() multiplies by the scaled coefficients (or the
# coefficients, without bounds): newdata's bounded columns clamped and
# scaled as in the fit, its factors on the declared levels.
# The model's offset, if any, comes as the attribute "offset".
prediction_matrix <- function(object, newdata) {
  tt <- stats::delete.response(object$terms)
  frame <- bounded_frame(tt, newdata, object$bounds, xlev = object$xlevels)
  x <- stats::model.matrix(tt, frame, contrasts.arg = object$contrasts)
  offset <- stats::model.offset(frame)
  if (!is.null(offset)) attr(x, "offset") <- as.double(offset)
  x
}

# A bounded response's lower bound and range: predict() maps the linear
# predictor on the scaled response back to its units. NULL without.
response_bounds <- function(object) {
  lhs <- if (attr(object$terms, "response") == 1L) attr(object$terms, "variables")[[2L]]
  if (is.symbol(lhs) && as.character(lhs) %in% names(object$bounds)) object$bounds[[as.character(lhs)]]
}

# The covariance of the scaled coefficients, on which the prediction
# matrix acts: vcov() is of the coefficients in the data's own units, a
# linear map of the scaled ones.
scaled_vcov <- function(object, columns) {
  v <- object$inference$vcov
  if (!length(object$bounds)) return(v)
  theta <- coefficient_vector(object$scaled_coefficients)
  map <- own_units_map(theta, columns, object$classes, object$terms, object$bounds)
  inverse <- solve(map)
  symmetric(inverse %*% v %*% t(inverse))
}

#' @rdname dp_glm-methods
#' @param se.fit `TRUE` for standard errors as well, from [vcov()]: only
#'   for a fit with `inference = TRUE`.
#' @export
predict.dp_glm <- function(object, newdata, type = NULL, se.fit = FALSE, ...) {
  check_dots(match.call(expand.dots = FALSE)$..., "predict()", "newdata, type and se.fit")
  multinomial <- identical(object$family$family, "multinomial")
  types <- if (multinomial) c("class", "probs", "response", "link") else c("link", "response")
  type <- if (is.null(type)) types[[1L]] else check_choice(type, "type", types)
  check_flag(se.fit, "se.fit")
  if (se.fit) {
    if (is.null(object$inference)) no_inference("covariance matrix, so its predictions have no standard errors")
    if (type == "class") {
      stop("`se.fit` is for type = \"link\", \"probs\" or \"response\": a predicted class has no standard error",
           call. = FALSE)
    }
  }
  # a table or file: the predictor in SQL, one value per row (R/glm-table.R)
  if (!missing(newdata) && is_table_data(newdata)) return(table_predict(object, newdata, type, se.fit))
  check_newdata(newdata, !missing(newdata))
  x <- prediction_matrix(object, newdata)
  b <- if (length(object$bounds)) object$scaled_coefficients else object$coefficients
  v <- if (se.fit) scaled_vcov(object, colnames(x))
  # x_i' V x_i for every row, V a block of the covariance
  quadratic <- function(v) rowSums((x %*% v) * x)
  if (multinomial) {
    classes <- object$classes
    eta <- x %*% t(b)
    dimnames(eta) <- list(rownames(newdata), rownames(b))
    if (type == "class") {
      best <- max.col(softmax(eta), ties.method = "first")
      return(stats::setNames(factor(classes[best], levels = classes), rownames(newdata)))
    }
    out <- if (type == "link") eta else softmax(eta)
    if (type != "link") dimnames(out) <- list(rownames(newdata), classes)
    if (!se.fit) return(out)
    p <- ncol(x)
    blocks <- nrow(b)
    block <- function(j) (j - 1L) * p + seq_len(p)
    q <- array(0, c(nrow(x), blocks, blocks))
    for (j in seq_len(blocks)) for (k in seq_len(blocks)) q[, j, k] <- quadratic(v[block(j), block(k), drop = FALSE])
    if (type == "link") {
      se <- vapply(seq_len(blocks), function(j) sqrt(q[, j, j]), numeric(nrow(x)))
    } else {
      # delta method: d p_c / d eta_j = p_c ([c = j + 1] - p_{j + 1})
      se <- vapply(seq_along(classes), function(c) {
        d <- out[, c] * (outer(rep(1, nrow(x)), seq_len(blocks) + 1L == c) - out[, -1L, drop = FALSE])
        total <- numeric(nrow(x))
        for (j in seq_len(blocks)) for (k in seq_len(blocks)) total <- total + d[, j] * d[, k] * q[, j, k]
        sqrt(total)
      }, numeric(nrow(x)))
    }
    se <- matrix(se, nrow(x), dimnames = dimnames(out))
    return(list(fit = out, se.fit = se))
  }
  eta <- drop(x %*% b)
  if (!is.null(attr(x, "offset"))) eta <- eta + attr(x, "offset")
  scale <- 1
  yb <- response_bounds(object)
  if (!is.null(yb)) {
    scale <- yb[2] - yb[1]
    eta <- yb[1] + scale * eta
  }
  names(eta) <- rownames(newdata)
  out <- if (type == "link") eta else object$family$linkinv(eta)
  if (!se.fit) return(out)
  se <- scale * sqrt(quadratic(v))
  if (type == "response") se <- abs(object$family$mu.eta(eta)) * se
  list(fit = out, se.fit = stats::setNames(se, rownames(newdata)))
}

#' @rdname dp_glm-methods
#' @param data For `model.matrix()`, a data frame holding the model's
#'   variables (the fit keeps none).
#' @importFrom stats model.matrix
#' @export
model.matrix.dp_glm <- function(object, data, ...) {
  check_dots(match.call(expand.dots = FALSE)$..., "model.matrix()", "data")
  check_newdata(data, !missing(data), "data")
  x <- prediction_matrix(object, data)
  attr(x, "offset") <- NULL
  features <- object$bounds[setdiff(names(object$bounds), all.vars(object$formula[[2L]]))]
  if (!length(features)) return(x)
  # in the units of coef(): the columns of bounded main effects back in
  # the data's units (clamped), the others as predict() scales them
  map <- own_units_map(stats::setNames(numeric(ncol(x)), colnames(x)), colnames(x), NULL, object$terms, features)
  inverse <- solve(map)
  own <- x
  # column by column over the entries the map uses, so that a missing value
  # stays in its own column (NA times 0 is NA)
  for (j in seq_len(ncol(x))) {
    at <- which(inverse[, j] != 0)
    own[, j] <- x[, at, drop = FALSE] %*% inverse[at, j]
  }
  own
}

# What would be computed from the rows, none of it released.
not_released <- function(what) {
  stop(sprintf(paste0("a private fit keeps no data, so it has no %s: that is a statistic of the rows, ",
                      "and only the coefficients (and with inference, their covariance) are released"), what),
       call. = FALSE)
}

#' @rdname dp_glm-methods
#' @importFrom stats logLik AIC BIC anova extractAIC
#' @export
logLik.dp_glm <- function(object, ...) not_released("log-likelihood")

#' @rdname dp_glm-methods
#' @param k Not used (the penalty per parameter of `AIC()` and `extractAIC()`).
#' @export
AIC.dp_glm <- function(object, ..., k = 2) not_released("AIC")

#' @rdname dp_glm-methods
#' @export
BIC.dp_glm <- function(object, ...) not_released("BIC")

#' @rdname dp_glm-methods
#' @param fit,scale Not used.
#' @export
extractAIC.dp_glm <- function(fit, scale = 0, k = 2, ...) not_released("AIC")

#' @rdname dp_glm-methods
#' @export
anova.dp_glm <- function(object, ...) not_released("analysis of deviance")
