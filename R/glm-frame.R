# The model frame of dp_glm() and its methods: public bounds, the public
# formula, call and terms, the columns read, blank rows, the weights and
# subset, and the coefficients brought back to the data's own units.

# Public bounds: a named list of c(lower, upper) for numeric columns.  Only
# those of columns the model reads are kept, so one list serves several
# models of the same data; the response only for gaussian(), and only as
# the left-hand side itself, since a bound applies before a transformation.
check_bounds <- function(bounds, formula, data, family) {
  if (is.null(bounds)) return(NULL)
  expected <- "NULL or a named list of c(lower, upper), one per numeric column of `data`"
  if (!is.list(bounds) || is.object(bounds) || !length(bounds) || is.null(names(bounds)) ||
      any(!nzchar(names(bounds))) || anyDuplicated(names(bounds))) {
    arg_error("bounds", expected, bounds)
  }
  for (v in names(bounds)) {
    b <- bounds[[v]]
    if (!is_plain_numeric(b) || length(b) != 2L || anyNA(b) || !all(is.finite(b)) || !(b[1] < b[2]) ||
        !is.finite(b[2] - b[1])) {
      arg_error(sprintf("bounds$%s", v), "c(lower, upper), two finite numbers with lower < upper and a finite range",
                b)
    }
  }
  bounds <- bounds[intersect(names(bounds), columns_read(formula, data))]
  if (!length(bounds)) return(NULL)
  lhs <- formula[[2L]]
  for (v in names(bounds)) {
    if (!is.numeric(data[[v]]) || is.object(data[[v]])) {
      stop(sprintf("`bounds` names `%s`, which must be a numeric column to be bounded, not %s", v,
                   shape_of(data[[v]])), call. = FALSE)
    }
    if (!(v %in% all.vars(lhs))) next
    if (family$family != "gaussian") {
      stop(sprintf("`bounds` names the response `%s`: only a gaussian() response may be bounded", v),
           call. = FALSE)
    }
    if (!identical(lhs, as.name(v))) {
      stop(sprintf(paste0("`bounds` names `%s`, which the response `%s` transforms: the bound would apply ",
                          "before the transformation; make the transformed response a column of `data` ",
                          "and bound that column"), v, deparse1(lhs)), call. = FALSE)
    }
  }
  lapply(bounds, as.double)
}

# Each bounded column clamped and scaled to [0, 1] (or with `scale =
# FALSE` clamped only); other columns untouched.
apply_bounds <- function(data, bounds, scale = TRUE) {
  for (v in intersect(names(bounds), names(data))) {
    b <- bounds[[v]]
    clamped <- pmin(pmax(as.double(data[[v]]), b[1]), b[2])
    data[[v]] <- if (scale) (clamped - b[1]) / (b[2] - b[1]) else clamped
  }
  data
}

# The model frame with the bounded columns clamped and scaled to [0, 1].
# A term that makes a factor, and an offset, are evaluated on the columns
# clamped but in their own units: their constants (the breaks of cut(), the
# levels of factor()) and an exposure are written in those units.  Which
# terms these are follows from the formula and the columns' types alone;
# their indices among the frame's columns are kept as "own_units".  A
# non-finite value in a column read becomes NA first, so its row is blank
# whatever the term (splines::ns() would stop at an Inf, and one row would
# decide whether the fit runs).  `xlev` as for model.frame(), in predict().
bounded_frame <- function(formula, data, bounds, xlev = NULL) {
  data <- blank_non_finite(data, formula)
  # silent: a warning such as log()'s "NaNs produced" would tell of a row;
  # such a value makes a blank row
  frame <- suppressWarnings(stats::model.frame(formula, apply_bounds(data, bounds), na.action = stats::na.pass,
                                               xlev = xlev))
  own <- integer(0)
  if (length(bounds)) {
    terms <- attr(frame, "terms")
    vars <- attr(terms, "variables")
    # the clamped copy only when a term reads it
    clamped <- NULL
    for (k in seq_along(vars)[-1L]) {
      e <- vars[[k]]
      made <- frame[[k - 1L]]
      if (is.name(e) || !any(all.vars(e) %in% names(bounds)) ||
          !((k - 1L) %in% attr(terms, "offset") || is.factor(made) || is.character(made))) next
      if (is.null(clamped)) clamped <- apply_bounds(data, bounds, scale = FALSE)
      made <- suppressWarnings(eval(e, clamped, globalenv()))
      name <- names(frame)[k - 1L]
      if (!is.null(xlev[[name]])) made <- factor(made, levels = xlev[[name]])
      frame[[k - 1L]] <- made
      own <- c(own, k - 1L)
    }
  }
  attr(frame, "own_units") <- own
  frame
}

# The model's offset, zero where there is none.  An offset is a known
# per-row term of the linear predictor; not with the multinomial model,
# nor with inference, whose releases have no place for it.
glm_offset <- function(frame, family, share) {
  offset <- stats::model.offset(frame)
  if (is.null(offset)) return(numeric(nrow(frame)))
  if (family$family == "multinomial") {
    stop("`formula` has an offset() term, which the multinomial model does not take", call. = FALSE)
  }
  if (share > 0) {
    stop("`formula` has an offset() term, which `inference` does not take: fit with inference = FALSE",
         call. = FALSE)
  }
  as.double(offset)
}

# Numeric columns without bounds enter the fit as they are, on a scale the
# defaults take to be [0, 1].  Said by a warning naming them: which columns
# are numeric is public, so this tells nothing of the rows.  Terms that make
# factors, offsets and a binomial or Poisson response need no bound, nor a
# variable that no term keeps (b in y ~ . - b).
warn_unbounded <- function(terms, frame, data, bounds, family) {
  vars <- as.list(attr(terms, "variables"))[-1L]
  response <- attr(terms, "response") == 1L
  factors <- attr(terms, "factors")
  in_terms <- if (length(factors)) rowSums(factors != 0) > 0 else logical(length(vars))
  skip <- c(attr(terms, "offset"), which(!in_terms & !(seq_along(vars) == 1L & response)),
            if (response && family$family != "gaussian") 1L)
  read <- character(0)
  for (k in setdiff(seq_along(vars), skip)) {
    made <- frame[[k]]
    if (is.factor(made) || is.character(made) || is.logical(made)) next
    read <- c(read, all.vars(vars[[k]]))
  }
  read <- unique(intersect(read, names(data)))
  loose <- read[vapply(read, function(v) is.numeric(data[[v]]) && !is.object(data[[v]]), NA) &
                  !(read %in% names(bounds))]
  if (!length(loose)) return(invisible())
  message <- sprintf(paste0("numeric %s without `bounds` %s taken as %s, on a scale the defaults take to be ",
                         "[0, 1]: %s; give %s public bounds in the data's own units, such as bounds = ",
                         "list(%s = c(lower, upper)), or c(0, 1) for a column already on [0, 1]"),
                  if (length(loose) == 1L) "column" else "columns", if (length(loose) == 1L) "is" else "are",
                  if (length(loose) == 1L) "it is" else "they are",
                  paste0("`", loose, "`", collapse = ", "), if (length(loose) == 1L) "its" else "their",
                  loose[1])
  # classed, so that a caller may handle this warning alone
  warning(structure(class = c("quorvantis_unbounded_warning", "warning", "condition"),
                    list(message = message, call = NULL)))
}

# The coefficients on the scaled columns brought back to the data's own
# units where the model is linear in a column: a bounded column that is a
# main effect only, and a bounded gaussian() response that is the left-hand
# side itself.  `scaled` names the bounded columns left in scaled units.
# The variables read in the data's own units (see bounded_frame()), whose
# indices the terms keep as "own_units", are left out.
own_units <- function(theta, terms, bounds) {
  if (!length(bounds) || !is.matrix(theta)) return(own_units_vector(theta, terms, bounds))
  # a multinomial fit: each class's row alike
  rows <- lapply(seq_len(nrow(theta)), function(k) own_units_vector(theta[k, ], terms, bounds))
  out <- theta
  for (k in seq_along(rows)) out[k, ] <- rows[[k]]$coefficients
  list(coefficients = out, scaled = rows[[1L]]$scaled)
}

own_units_vector <- function(theta, terms, bounds) {
  if (!length(bounds)) return(list(coefficients = theta, scaled = NULL))
  own <- attr(terms, "own_units")
  vars <- as.list(attr(terms, "variables"))[-1L]
  has_response <- attr(terms, "response") == 1L
  lhs <- if (has_response) vars[[1L]]
  vars <- vars[setdiff(seq_along(vars), c(own, if (has_response) 1L))]
  intercept <- attr(terms, "intercept") == 1L && "(Intercept)" %in% names(theta)
  labels <- attr(terms, "term.labels")
  factors <- attr(terms, "factors")
  out <- theta
  scaled <- character(0)
  features <- setdiff(names(bounds), if (has_response) all.vars(lhs))
  for (v in features) {
    b <- bounds[[v]]
    inside <- vapply(vars, function(e) v %in% all.vars(e), NA)
    plain <- vapply(vars, function(e) identical(e, as.name(v)), NA)
    in_terms <- if (any(plain)) sum(factors[v, ] > 0) else 0
    linear <- sum(inside) == 1L && any(plain) && in_terms == 1L && v %in% labels &&
      v %in% names(theta) && (intercept || b[1] == 0)
    if (!linear) {
      if (any(inside)) scaled <- c(scaled, v)
      next
    }
    out[[v]] <- theta[[v]] / (b[2] - b[1])
    if (intercept) out[["(Intercept)"]] <- out[["(Intercept)"]] - theta[[v]] * b[1] / (b[2] - b[1])
  }
  if (has_response && is.symbol(lhs) && as.character(lhs) %in% names(bounds)) {
    b <- bounds[[as.character(lhs)]]
    if (intercept || b[1] == 0) {
      out <- out * (b[2] - b[1])
      if (intercept) out[["(Intercept)"]] <- out[["(Intercept)"]] + b[1]
    } else {
      scaled <- c(scaled, as.character(lhs))
    }
  }
  list(coefficients = out, scaled = if (length(scaled)) scaled)
}

# The formula in the global environment: the caller's frame, which may hold
# the data, must not travel with the fit.
public_formula <- function(formula) {
  environment(formula) <- globalenv()
  formula
}

# The call with symbols and constants only.  Anything else in it (a data
# frame or vector put there by do.call(), say) is replaced by a name that
# says it was not kept; a formula or family object by its plain form.
public_call <- function(call) {
  clean <- function(e) {
    if (is.symbol(e) || is.null(e)) return(e)
    if (inherits(e, "formula")) {
      e <- unclass(e)
      attr(e, ".Environment") <- NULL
    }
    if (inherits(e, "family")) return(call(e$family))
    if (is.call(e)) {
      for (i in seq_along(e)) if (!is.null(e[[i]])) e[[i]] <- clean(e[[i]])
      return(e)
    }
    if (is.atomic(e) && length(e) == 1L && is.null(attributes(e))) return(e)
    as.name(if (is.data.frame(e)) "<data frame not kept>" else "<value not kept>")
  }
  clean(call)
}

# Every variable a column of `data` of a type that enters a model; no
# character column, whose levels would be the rows' values.
check_columns <- function(formula, data) {
  vars <- all.vars(formula)
  missing_cols <- setdiff(vars, c(".", names(data)))
  if (length(missing_cols)) {
    stop(sprintf("`formula` names %s not in `data`: %s",
                 if (length(missing_cols) == 1L) "a column" else "columns",
                 paste0("`", missing_cols, "`", collapse = ", ")), call. = FALSE)
  }
  for (v in columns_read(formula, data)) {
    col <- data[[v]]
    if (is.character(col)) {
      stop(sprintf(paste0("`data` column `%s` is character, whose levels would be the values in the rows; ",
                          "declare it a factor with all its levels: factor(%s, levels = ...)"), v, v),
           call. = FALSE)
    }
    if (!(is.numeric(col) || is.logical(col) || is.factor(col)) ||
        inherits(col, c("Date", "POSIXt", "difftime")) || is.list(col)) {
      stop(sprintf("`data` column `%s` must be numeric, logical or a factor to enter the model, not %s",
                   v, shape_of(col)), call. = FALSE)
    }
  }
}

# A non-finite value in a column the formula reads becomes NA before the
# terms are evaluated, so its row is blank whatever the term: a term such
# as splines::ns() would otherwise stop at an Inf, and one row would decide
# whether the fit runs.
blank_non_finite <- function(data, formula) {
  for (v in columns_read(formula, data)) {
    infinite <- is.infinite(data[[v]])
    if (any(infinite)) data[[v]][infinite] <- NA
  }
  data
}

# The columns of `data` a formula reads: all of them for `.`.
columns_read <- function(formula, data) {
  vars <- all.vars(formula)
  if ("." %in% vars) names(data) else intersect(vars, names(data))
}

# A factor made inside the formula keeps only the levels it has without
# any row: it is evaluated once more on `data` with no rows, which keeps
# the declared levels, and its values are set to those levels (a value
# outside them makes its row blank).  factor(k, levels = c(2, 5, 9)),
# cut(x, breaks = c(0, 0.5, 1)), relevel(g, "b") and interaction(g, h)
# keep what they had; factor(k), cut(x, 3) or droplevels(g), whose levels
# would be the values in the rows (and with them the coefficients' names
# and number), have none and are refused.  Whether a term passes depends
# on the formula and the columns' types and declared levels alone, and so
# do the contrasts, taken from the evaluation without rows too.
public_factors <- function(terms, frame, data) {
  vars <- attr(terms, "variables")
  blank <- data[0L, , drop = FALSE]
  for (k in seq_along(vars)[-1L]) {
    made <- frame[[k - 1L]]
    if (!(is.factor(made) || is.character(made)) || is.name(vars[[k]])) next
    empty <- tryCatch(suppressWarnings(eval(vars[[k]], blank, globalenv())), error = function(e) NULL)
    if (!is.factor(empty) || !length(levels(empty))) {
      stop(sprintf(paste0("the term `%s` makes a factor whose levels would be the values in the rows; ",
                          "give its levels as constants, as in factor(k, levels = c(2, 5, 9)) or ",
                          "cut(x, breaks = c(0, 0.5, 1)), or make it a column of `data` declared with its levels"),
                   deparse1(vars[[k]])), call. = FALSE)
    }
    # the levels and the contrasts (C()) are those without rows: a
    # contrast computed from the rows, C(g, contr.treatment(3, base =
    # which.max(table(g)))), would set the coefficients and their names
    if (!identical(levels(made), levels(empty)) || is.character(made) ||
        !identical(attr(made, "contrasts"), attr(empty, "contrasts"))) {
      made <- factor(made, levels = levels(empty), exclude = NULL)
      attr(made, "contrasts") <- attr(empty, "contrasts")
      frame[[k - 1L]] <- made
    }
  }
  frame
}

# A term whose prediction call R fills in from the rows (scale(), poly(),
# splines::ns() and bs(), ...) carries statistics of the data; it passes only
# when every parameter so filled in was given as a constant (or is a default
# that does not read the data).
check_public_terms <- function(terms, frame) {
  vars <- attr(terms, "variables")
  pred <- attr(terms, "predvars")
  if (is.null(pred)) return(invisible())
  for (k in seq_along(vars)[-1L]) {
    if (identical(vars[[k]], pred[[k]]) || constant_setup(vars[[k]], pred[[k]])) next
    stop(sprintf(paste0("the term `%s` is set up from the rows (its parameters would be statistics of the data); ",
                        "give them as constants, as in scale(x, center = 0.5, scale = 0.25) or ",
                        "splines::ns(x, knots = c(0.3, 0.6), Boundary.knots = c(0, 1)), ",
                        "or bring the column to a public scale before fitting"),
                 deparse1(vars[[k]])), call. = FALSE)
  }
  invisible()
}

constant_setup <- function(given, filled) {
  if (!is.call(given) || !is.call(filled) || !identical(given[[1L]], filled[[1L]])) return(FALSE)
  fun <- tryCatch(eval(given[[1L]], globalenv()), error = function(e) NULL)
  if (!is.function(fun) || is.primitive(fun)) return(FALSE)
  given <- tryCatch(match.call(fun, given), error = function(e) NULL)
  filled <- tryCatch(match.call(fun, filled), error = function(e) NULL)
  if (is.null(given) || is.null(filled)) return(FALSE)
  defaults <- formals(fun)
  # constants only: base R's functions and no variable, so nothing of the rows
  value <- function(e) tryCatch(list(eval(e, baseenv())), error = function(err) NULL)
  for (a in setdiff(names(filled)[-1L], "")) {
    if (a %in% names(given) && identical(given[[a]], filled[[a]])) next
    target <- value(filled[[a]])
    source <- if (a %in% names(given)) given[[a]] else defaults[[a]]
    if (is.null(source) && a %in% names(given)) return(FALSE)
    got <- if (is.null(source)) list(NULL) else value(source)
    if (is.null(target) || is.null(got) ||
        !isTRUE(all.equal(got[[1L]], target[[1L]], check.attributes = FALSE))) return(FALSE)
  }
  TRUE
}

# Each row's weight: `weights` (in [0, 1]) times membership of `subset`,
# both evaluated as glm() does, in `data` as given and then the caller's
# frame.  Their type and length are checked; a weight outside [0, 1], NA
# or NaN makes its row blank, as a missing feature does, so that no single
# row decides whether the fit runs.
row_weights <- function(weights, subset, data, env) {
  n <- nrow(data)
  w <- eval(weights, data, env)
  if (is.null(w)) {
    w <- rep(1, n)
  } else {
    if (!(is_plain_numeric(w) || is.logical(w) && !is.object(w)) || length(w) != n) {
      arg_error("weights", "NULL or numbers in [0, 1], one per row of `data`", w, what = shape_of(w))
    }
    w <- as.double(w)
    w[is.na(w) | !(w >= 0 & w <= 1)] <- 0
  }
  s <- eval(subset, data, env)
  if (is.null(s)) return(w)
  keep <- if (is.logical(s) && !is.object(s) && length(s) %in% c(1L, n)) {
    rep_len(!is.na(s) & s, n)
  } else if (is_plain_numeric(s) && !anyNA(s) && all(abs(s) >= 1 & abs(s) <= n & s == floor(s)) &&
             (all(s > 0) || all(s < 0))) {
    if (all(s > 0)) seq_len(n) %in% s else !(seq_len(n) %in% -s)
  } else {
    arg_error("subset", "a logical vector with one value per row of `data`, or row numbers (all positive or all negative)", s,
              what = shape_of(s))
  }
  w * keep
}

# The linear part of the map from the scaled coefficients to the data's own
# units (own_units() is affine), as a matrix on coefficient_vector() order.
own_units_map <- function(theta, columns, classes, terms, bounds) {
  f <- function(v) coefficient_vector(own_units(coefficient_matrix(v, columns, classes), terms, bounds)$coefficients)
  base <- f(theta * 0)
  m <- length(theta)
  out <- matrix(0, m, m)
  for (j in seq_len(m)) {
    e <- theta * 0
    e[j] <- 1
    out[, j] <- f(e) - base
  }
  out
}
