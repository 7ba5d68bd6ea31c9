#' Differentially private generalised linear models
#'
#' Fits a logistic, linear or Poisson regression by differentially private
#' stochastic gradient descent ([dp_sgd()]) in one call, and returns a model
#' with the usual methods: `print()`, `summary()`, `coef()` and
#' `predict()`.
#'
#' **The model.** With the model matrix `X` (from `formula`, with its
#' intercept) and the mean `mu = linkinv(X theta)`, the gradient of the
#' negative log-likelihood of row `i` is `(mu_i - y_i) x_i` for all three
#' families with their canonical links: `binomial()` (logit; the response is
#' 0/1, logical or a factor with two levels, the second being 1, as in
#' [glm()]), `gaussian()` (identity; the loss is half the squared error) and
#' `poisson()` (log; the response a count). Each step computes these for
#' the sampled rows as one matrix product. The fit starts from zero and the
#' result approaches the maximum-likelihood fit as the noise goes down; there
#' is no penalty.
#'
#' **Public and private.** Everything the fit learns from `data` passes
#' through the noisy, clipped gradient sums, and nothing else: no mean,
#' range or standard deviation of the data is used, so features are not
#' centred or scaled. Bring them to a public scale before fitting, by bounds
#' known without looking at the data (a score from 1 to 10 divided by 10, a
#' price divided by a published maximum); the defaults below were chosen for
#' features in `[0, 1]`, and a Gaussian response is best brought to `[0, 1]`
#' by a public bound too. These are taken as public: the number of rows
#' used `n` (after `na.action`), the factor levels (which set the columns of
#' the model matrix), and the formula. Rows with missing values are handled
#' by `na.action` as in [glm()]; the fit keeps neither the data nor which
#' rows were dropped, so [predict()] needs `newdata`.
#'
#' **The guarantee** is that of [dp_sgd()]: \eqn{(\epsilon, \delta)}{(epsilon, delta)}-
#' differential privacy for the `neighbours` relation, with the epsilon
#' actually spent (never more than the budget) in `$privacy` and in
#' `summary()`. By default the noise comes from R's generator, so
#' `set.seed()` reproduces a fit, and it is not hardened for releasing real
#' private data; `secure = TRUE` draws the sample and the noise from the
#' system's secure source instead (see [dp_sgd()]).
#'
#' **Defaults.** Adam with learning rate 0.1, 10 epochs, batches of 10% of
#' the rows kept within 64 to 256 rows on average, and the clipping bound
#' `0.5 * sqrt(p)` for `p` coefficients, `0.1 * sqrt(p)` for the linear
#' model, whose gradients are small when the response is on `[0, 1]` (`p`
#' is public: it follows from the formula and the factor levels). They were chosen by measurement:
#' `bench/fit.R` in the source tree fits simulated logistic, linear and
#' Poisson models with 5 and 20 features uniform on `[0, 1]`, 500 to 50000
#' rows and epsilon 0.3 to 3, scores each setting by its held-out loss in
#' excess of [glm()]'s, and compares the defaults with settings that change
#' one or two of them; it also times a logistic fit of 1e5 rows and 20
#' features. Its results are in `bench/fit.md`: the defaults' held-out loss
#' is 12% above [glm()]'s on average over its cells (2% in the median
#' cell); the two settings it found slightly better take twice the steps
#' (learning rate 0.03 over 20 epochs) or, on large data, too few (batches
#' of 10% of the rows without the cap at 256, which left the 1e5-row fit far
#' from [glm()]'s). A fixed bound of 1 clipped the gradients of wide models
#' so hard that their fits stayed far from [glm()]'s.
#'
#' @param formula A model formula, as for [glm()]. Every variable must be a
#'   column of `data`.
#' @param data A data frame of the private rows.
#' @param family `binomial()`, `gaussian()` or `poisson()` with its
#'   canonical link (logit, identity, log); a family function or name also
#'   works.
#' @inheritParams dp_sgd
#' @param max_norm The clipping bound, a single number `> 0`; `NULL` for
#'   `0.5 * sqrt(p)` (logistic and Poisson) or `0.1 * sqrt(p)` (linear), `p`
#'   the number of coefficients.
#' @param ... Further arguments to [dp_sgd()]: `noise_multiplier`,
#'   `sample_rate`, `epochs`, `steps`, `optimizer`,
#'   `learning_rate`, `average`, `accountant`, `neighbours`, `secure`,
#'   `trace`, `progress`.
#' @param na.action What to do with rows with missing values, as for
#'   [glm()]: by default `getOption("na.action")`, usually [na.omit()].
#' @return An object of class `"dp_glm"`: a list with `coefficients`,
#'   `privacy` (as from [dp_sgd()]), `family`, `n`, the `formula`, `terms`
#'   and factor levels needed by `predict()`, the `call`, and with
#'   `trace = TRUE`, the iterates `trace`.
#' @seealso [dp_sgd()], the engine; the worked example
#'   `vignette("private-training", package = "Quorvantis")`.
#' @examples
#' data(biopsy, package = "MASS")
#' cells <- na.omit(biopsy)
#' cells[paste0("V", 1:9)] <- cells[paste0("V", 1:9)] / 10  # scores 1-10: public bound 10
#' set.seed(1)
#' fit <- dp_glm(class ~ V1 + V3 + V6, data = cells, family = binomial(),
#'               epsilon = 1, delta = 1e-5)
#' fit
#' summary(fit)
#' head(predict(fit, cells, type = "response"))
#' fit$privacy$epsilon
#' @importFrom stats binomial
#' @export
dp_glm <- function(formula, data, family = binomial(), epsilon = NULL, delta,
                   max_norm = NULL, ..., na.action) {
  call <- match.call()
  family <- glm_family(family)
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    arg_error("formula", "a two-sided formula such as y ~ x", formula)
  }
  if (!is.data.frame(data)) arg_error("data", "a data frame", data)
  missing_cols <- setdiff(all.vars(formula), c(".", names(data)))
  if (length(missing_cols)) {
    stop(sprintf("`formula` names %s not in `data`: %s",
                 if (length(missing_cols) == 1L) "a column" else "columns",
                 paste0("`", missing_cols, "`", collapse = ", ")), call. = FALSE)
  }
  used <- all.vars(formula)
  if ("." %in% used) used <- names(data)
  for (v in used) {
    col <- data[[v]]
    if (!(is.numeric(col) || is.logical(col) || is.factor(col) || is.character(col)) ||
        inherits(col, c("Date", "POSIXt", "difftime")) || is.list(col)) {
      stop(sprintf("`data` column `%s` must be numeric, logical, a factor or character to enter the model, not %s",
                   v, describe(col)), call. = FALSE)
    }
    if (is.numeric(col) && any(is.infinite(col))) {
      stop(sprintf("`data` column `%s` must hold finite numbers or NA", v), call. = FALSE)
    }
  }
  frame <- if (missing(na.action)) {
    stats::model.frame(formula, data, drop.unused.levels = TRUE)
  } else {
    stats::model.frame(formula, data, na.action = na.action, drop.unused.levels = TRUE)
  }
  terms <- attr(frame, "terms")
  if (!is.null(attr(terms, "offset"))) {
    arg_error("formula", "a formula without offset() terms", formula, what = paste(deparse(formula), collapse = " "))
  }
  x <- stats::model.matrix(terms, frame)
  y <- glm_response(stats::model.response(frame), family, names(frame)[1])
  n <- nrow(x)
  if (n < 1) stop("`data` has no complete rows to fit", call. = FALSE)
  linkinv <- family$linkinv
  gradient <- function(theta, rows) {
    xb <- x[rows, , drop = FALSE]
    (linkinv(drop(xb %*% theta)) - y[rows]) * xb
  }
  theta <- stats::setNames(numeric(ncol(x)), colnames(x))
  if (is.null(max_norm)) max_norm <- default_bound(ncol(x), family$family)
  fit <- dp_sgd(gradient, theta, n, epsilon = epsilon, delta = delta, max_norm = max_norm, ...)
  structure(list(coefficients = fit$theta, privacy = fit$privacy, family = family, n = n,
                 formula = formula, terms = terms,
                 xlevels = stats::.getXlevels(terms, frame),
                 contrasts = attr(x, "contrasts"), call = call, trace = fit$trace),
            class = "dp_glm")
}

# The three families with their canonical links.
glm_family <- function(family) {
  if (is.character(family) && length(family) == 1L && !is.na(family)) {
    family <- tryCatch(get(family, mode = "function", envir = asNamespace("stats")),
                       error = function(e) arg_error("family", "binomial(), gaussian() or poisson()", family))
  }
  if (is.function(family)) family <- family()
  supported <- c(binomial = "logit", gaussian = "identity", poisson = "log")
  if (!inherits(family, "family") || !(family$family %in% names(supported)) ||
      !identical(family$link, supported[[family$family]])) {
    what <- if (inherits(family, "family")) sprintf("%s(link = \"%s\")", family$family, family$link) else describe(family)
    arg_error("family", "binomial(), gaussian() or poisson() with its canonical link", family, what = what)
  }
  family
}

# The response as doubles, checked for the family; messages say nothing of
# the values.
glm_response <- function(y, family, name) {
  bad <- function(expected) {
    stop(sprintf("the response `%s` must be %s for %s()", name, expected, family$family), call. = FALSE)
  }
  if (is.matrix(y)) bad("a vector (no matrix of successes and failures)")
  if (family$family == "binomial") {
    if (is.factor(y)) {
      if (nlevels(y) != 2L) bad("0/1, logical or a factor with two levels")
      return(as.double(as.integer(y) == 2L))
    }
    if (is.logical(y)) return(as.double(y))
    if (!is.numeric(y) || !all(y == 0 | y == 1)) bad("0/1, logical or a factor with two levels")
    return(as.double(y))
  }
  if (!is.numeric(y) && !is.logical(y)) bad("numeric")
  y <- as.double(y)
  if (!all(is.finite(y))) bad("finite numbers")
  if (family$family == "poisson" && any(y < 0)) bad("counts >= 0")
  y
}

#' @export
print.dp_glm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Differentially private GLM (", x$family$family, ", ", x$family$link, " link)\n", sep = "")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\nCoefficients:\n", sep = "")
  print(format(x$coefficients, digits = digits), quote = FALSE)
  cat("\n", privacy_line(x$privacy), "\n", sep = "")
  invisible(x)
}

privacy_line <- function(p) {
  sprintf("(epsilon = %s, delta = %s)-DP, %s accounting, neighbours: %s",
          format(signif(p$epsilon, 4)), format(p$delta), p$accountant,
          sub("_", "/", p$neighbours))
}

#' @export
summary.dp_glm <- function(object, ...) {
  structure(list(call = object$call, family = object$family, n = object$n,
                 coefficients = cbind(Estimate = object$coefficients),
                 privacy = object$privacy),
            class = "summary.dp_glm")
}

#' @export
print.summary.dp_glm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  p <- x$privacy
  cat("Differentially private GLM (", x$family$family, ", ", x$family$link, " link), n = ",
      x$n, "\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\nCoefficients:\n", sep = "")
  print(x$coefficients, digits = digits)
  cat("\nPrivacy: ", privacy_line(p), "\n",
      "  noise multiplier ", format(signif(p$noise_multiplier, 4)), " (Gaussian sd ",
      format(signif(p$noise_multiplier * p$max_norm, 4)), " on each gradient sum)\n",
      "  ", p$steps, " steps, Poisson sample rate ", format(signif(p$sample_rate, 4)),
      ", clipping bound ", format(p$max_norm), "\n",
      "  seeded noise from R's generator: not hardened for release\n", sep = "")
  invisible(x)
}

#' @export
coef.dp_glm <- function(object, ...) object$coefficients

#' @export
predict.dp_glm <- function(object, newdata, type = c("link", "response"), ...) {
  type <- check_choice(type, "type", c("link", "response"))
  if (missing(newdata) || !is.data.frame(newdata)) {
    arg_error("newdata", "a data frame (the fit keeps no data)",
              if (missing(newdata)) NULL else newdata, what = if (missing(newdata)) "missing" else describe(newdata))
  }
  tt <- stats::delete.response(object$terms)
  frame <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels)
  x <- stats::model.matrix(tt, frame, contrasts.arg = object$contrasts)
  eta <- drop(x %*% object$coefficients)
  names(eta) <- rownames(newdata)
  if (type == "link") eta else object$family$linkinv(eta)
}
