#' A table of private rows for `dp_glm()`, out of core
#'
#' @description
#' Names rows that stay where they are, in a database table or a Parquet
#' or CSV file, for `dp_glm(method = "newton")`: each pass of the fit is
#' one SQL aggregate over the table, so the rows are never read into R
#' (a Poisson fit's rows are, a block at a time: see below).
#' ```
#' con <- DBI::dbConnect(duckdb::duckdb())
#' fit <- dp_glm(y ~ age + region, dp_table_source(con, "rows"), method = "newton",
#'               epsilon = 1, delta = 1e-9, bounds = list(age = c(18, 100)),
#'               levels = list(region = c("north", "south", "east")))
#' fit <- dp_glm(y ~ age, "rows.parquet", method = "newton", ...)
#' predict(fit, "rows.parquet", type = "response")
#' ```
#' `data` may be such a source, a `tbl_dbi` (dbplyr's lazy table, whose
#' query is read as a subquery), or the path of a `.parquet` or `.csv` file,
#' which is read through a DuckDB connection of its own (give
#' `dp_table_source(con, file = path)` to read it through a connection you
#' set up, with its own `SET threads` or `memory_limit`).
#'
#' @section What a table fit takes:
#' * `method = "newton"`, and `binomial()`, `gaussian()` or `poisson()`,
#'   the families the Newton fit takes in memory (the multinomial model is
#'   fitted by `method = "sgd"` alone, in memory). A Poisson fit's
#'   Fisher-consistent score needs the Poisson distribution function per
#'   row, which plain SQL lacks: each of its passes reads the rows' model
#'   matrix columns from the engine in blocks of 65536 rows and R takes
#'   each block's part (so R holds one block, and the pass runs at R's
#'   speed rather than the engine's).
#' * A formula of main effects only: columns of the table, an intercept
#'   (or `- 1`), nothing else: no interaction, function, `offset()` or `.`
#'   (refused, naming the term). `subset` is not taken; `weights` names a
#'   column (or is a column's name as a string).
#' * `bounds` for every numeric column the model reads, the response of a
#'   `gaussian()` model included: the fit cannot look at a column's range.
#' * `levels` for every column that enters as a factor: a named list of
#'   the declared levels, such as `levels = list(region = c("north",
#'   "south"))`, the first the baseline (treatment contrasts, as
#'   [glm()]'s default). The column may be text (compared as text),
#'   logical (levels `"FALSE"` and `"TRUE"`) or numbers (compared by value,
#'   so that level `"2"` is a double's 2). A binomial response may be a
#'   declared factor of two levels (the second is 1), a logical column, or
#'   0/1 numbers; a Poisson response is a column of counts.
#' * Blank rows, as in memory: a row with a missing or non-finite value in a
#'   column the model reads, a text or number outside the declared levels, a
#'   binomial response other than 0 and 1, a negative count, or a weight
#'   missing or outside `[0, 1]` counts as a blank row, of weight 0; `n` is
#'   the table's row count (`COUNT(*)`), taken as public, as `nrow(data)` is
#'   in memory.
#'
#' The fitted object is the in-memory one's, with its methods.
#'
#' @section Predicting on a table:
#' `predict(fit, newdata)` takes a table or file as `newdata` too, for a fit
#' made out of core or in memory whose formula is of main effects of
#' columns. The linear predictor is one SQL expression (the fit's bounds
#' and declared levels applied as in the fit), read back as a numeric
#' vector of one value per row, in the order the engine returns the rows
#' (for DuckDB, the table's or the file's own order), `NA` for a row with a
#' missing or non-finite value or an undeclared level, as on a data frame;
#' with `se.fit = TRUE`, a list of `fit` and `se.fit`, the quadratic form
#' in [vcov()] computed in SQL too. R holds the predictions only (8 bytes a
#' row), never the model matrix; write them back with [DBI::dbWriteTable()]
#' if the table is too large for them.
#'
#' @section Exact aggregates:
#' Each pass is one `SELECT` of sums. Per row it computes the clamped and
#' scaled features, centred at 0.5 (the Newton fit's basis), the residual,
#' the clip factors and each clipped part (see [dp_glm()], Noisy Newton).
#' Then:
#' * each coordinate of the row's clipped score, and the warm start's value,
#'   is rounded onto the grid `u = 2^(ceiling(log2(B)) - 50)`, `B` the part's
#'   public bound (the warm start's cap), a whole number of at most `2^50`;
#' * a Gram part, the Hessian `sum_i c_i x_i x_i'` and, at the last step
#'   with `inference`, the meat (`c_i >= 0`), is summed as `sum_i z_i z_i'`
#'   with `z_i = sqrt(c_i) x_i`: each coordinate of `z_i` is rounded once per
#'   row onto `v = 2^(ceiling(log2(sqrt(B))) - 31)`, so that each of the
#'   `p (p + 1) / 2` products is a whole number of at most `2^62`, exact in
#'   a `BIGINT`;
#' * the whole numbers are summed exactly: DuckDB sums a `BIGINT` into a
#'   `HUGEINT`; on another engine each term is cast to `DECIMAL(38, 0)`,
#'   which holds the sum below `2^64` rows. Each sum is read back as text
#'   and converted to a double once in R.
#'
#' So a release is the same to the bit whatever the engine's thread count
#' or the rows' order (the test suite checks it across `SET threads = 1`
#' and `4`, a shuffled table and a Parquet file). The cast to `BIGINT`
#' rounds to nearest in DuckDB (towards zero in Spark), which can lift a
#' coordinate by half a unit, so each part is clipped to its bound less the
#' most that rounding adds (the score's by `sqrt(p) u`, a Gram part's root
#' by `sqrt(p) v`; the warm start's cap is a whole number of units): a row's
#' rounded part stays within its bound (tested on rows clipped at it), and
#' the sensitivity is unchanged. Each coordinate of the score's sum is
#' within `n u / 2 <= n B 2^-50` of the sum without rounding, and each entry
#' of a Gram part's within `n 2^(2 ceiling(log2(sqrt(B))) - 31) <= n B
#' 2^-29` (twice these where the cast truncates): at `n = 1e7`,
#' `1.9e-2 B`, against the noise's standard deviation of at least `z B` on
#' each Hessian entry (`z` the noise multiplier). A Poisson
#' pass rounds its rows onto the same grids in R and sums them exactly in
#' 16-bit limbs. Against the in-memory fit on the same rows and seed, the
#' releases differ by that and by the floating point of the per-row
#' arithmetic (the engine's `exp()` and sums against R's): the test suite
#' checks the coefficients within a relative `1e-7` of the in-memory fit's
#' on 3000 rows (`bench/outofcore.md` gives the difference at `n = 1e6`
#' and `1e7`), and to the bit on blank rows, where each release is the
#' noise alone.
#'
#' @section SQL and engines:
#' The queries are plain `SELECT`s with `SUM`, `COUNT`, `CASE`,
#' arithmetic, `LEAST`, `GREATEST`, `ABS`, `SQRT`, `EXP`, `LN` and `CAST`
#' (to `DOUBLE`, `BIGINT`, `DECIMAL(38, 0)` and `STRING`), written to run on
#' Spark SQL too; the one function beyond these is DuckDB's
#' `read_parquet()` or `read_csv()` for a file path. The schema is read
#' with a `SELECT * ... LIMIT 0`. Tested: DuckDB 2.0.0 (the R package
#' duckdb 2.0.0, in memory, on tables and Parquet files). Not tested: Spark
#' SQL (through sparklyr) or any other engine, where the `DECIMAL(38, 0)`
#' sums, not DuckDB's `HUGEINT` ones, would run.
#'
#' @section Errors and the ledger:
#' Every check reads the schema and the arguments only: a missing table or
#' column, a column whose type does not fit its use (a date as a number,
#' text as a response), a formula term out of core cannot take, a missing
#' bound or level, or an enumerated column (DuckDB's `ENUM`) whose levels
#' in the schema are not all declared is an error naming it, before
#' anything is charged to `ledger`. A text column's values are not read
#' before the charge, so one outside the declared levels makes its row blank
#' rather than an error: the error would tell whether such a row exists.
#' The ledger is charged in one piece or not at all: the row count and the
#' warm start's sum are read in one pass before the charge (a failure there
#' is an error that says nothing was charged); the whole budget is then
#' charged before the first release, and a pass that fails after it (a
#' connection that drops mid-fit, say) is an error that says the budget is
#' spent. The test suite drops the connection before the first pass and
#' after the first, third and sixth release. The engine's own message is
#' not shown, since it might quote a row.
#'
#' @param con A DBI connection (DuckDB tested); for `file`, `NULL` opens an
#'   in-memory DuckDB connection for the fit and closes it after.
#' @param table The name of a table or view in `con`.
#' @param file Instead of `table`, the path of a `.parquet` or `.csv` file,
#'   read through DuckDB.
#' @return An object of class `"dp_table_source"`, for `dp_glm()`'s `data`.
#' @seealso [dp_glm()], whose Noisy Newton section describes the fit.
#' @examplesIf requireNamespace("duckdb", quietly = TRUE)
#' set.seed(1)
#' rows <- data.frame(age = runif(2000, 18, 90), region = sample(c("north", "south"), 2000, TRUE))
#' rows$y <- rbinom(2000, 1, plogis(-2 + 0.04 * rows$age))
#' con <- DBI::dbConnect(duckdb::duckdb())
#' DBI::dbWriteTable(con, "rows", rows)
#' fit <- dp_glm(y ~ age + region, dp_table_source(con, "rows"), method = "newton",
#'               epsilon = 1, delta = 1e-6, bounds = list(age = c(18, 90)),
#'               levels = list(region = c("north", "south")))
#' coef(fit)
#' head(predict(fit, dp_table_source(con, "rows"), type = "response"))
#' DBI::dbDisconnect(con, shutdown = TRUE)
#' @export
dp_table_source <- function(con = NULL, table = NULL, file = NULL) {
  if (is.null(table) == is.null(file)) {
    stop("give one of `table` (a table's name in `con`) and `file` (a .parquet or .csv path)", call. = FALSE)
  }
  if (!is.null(table) && (!is.character(table) || length(table) != 1L || is.na(table) || !nzchar(table))) {
    arg_error("table", "a table's name, a single string", table)
  }
  if (!is.null(file)) {
    if (!is.character(file) || length(file) != 1L || is.na(file) || !grepl("\\.(parquet|csv)$", file, TRUE)) {
      arg_error("file", "the path of a .parquet or .csv file", file)
    }
    if (!file.exists(file)) stop(sprintf("`file` %s does not exist", encodeString(file, quote = "\"")), call. = FALSE)
  }
  if (is.null(con)) {
    if (is.null(file)) arg_error("con", "a DBI connection", con)
  } else if (!isS4(con) || !inherits(con, "DBIConnection")) {
    arg_error("con", "a DBI connection", con)
  }
  structure(list(con = con, table = table, file = if (!is.null(file)) normalizePath(file)), class = "dp_table_source")
}

#' @export
print.dp_table_source <- function(x, ...) {
  cat(sprintf("<dp_table_source: %s>\n", if (!is.null(x$file)) x$file else x$table))
  invisible(x)
}

# Whether dp_glm()'s `data` is a table rather than a data frame.
is_table_data <- function(data) {
  inherits(data, c("dp_table_source", "tbl_dbi")) ||
    (is.character(data) && length(data) == 1L && !is.na(data) && grepl("\\.(parquet|csv)$", data, TRUE))
}

table_needs <- function() {
  for (pkg in c("DBI", "duckdb")) {
    if (!requireNamespace(pkg, quietly = TRUE)) {
      stop(sprintf("a table or file as `data` needs the %s package: install.packages(\"%s\")", pkg, pkg),
           call. = FALSE)
    }
  }
}

# The source opened: a connection and the SQL of the relation, and whether
# the connection is ours to close.
open_table <- function(data) {
  table_needs()
  if (is.character(data)) data <- dp_table_source(file = data)
  if (inherits(data, "tbl_dbi")) {
    # a tbl_dbi is made by dbplyr, so its namespace is loaded where one exists
    if (!isNamespaceLoaded("dbplyr")) stop("a `tbl_dbi` as `data` needs dbplyr loaded", call. = FALSE)
    con <- data$src$con
    # dbplyr is optional and not a declared dependency: looked up by name
    render <- getExportedValue("dbplyr", "sql_render")
    return(list(con = con, from = paste0("(", as.character(render(data)), ") AS q_"), own = FALSE,
                what = "the tbl_dbi's query"))
  }
  own <- is.null(data$con)
  con <- if (own) DBI::dbConnect(duckdb_driver()) else data$con
  if (!DBI::dbIsValid(con)) stop("`data`'s connection is not valid (closed or dropped)", call. = FALSE)
  if (!is.null(data$file)) {
    reader <- if (grepl("\\.parquet$", data$file, TRUE)) "read_parquet" else "read_csv"
    from <- sprintf("%s(%s)", reader, DBI::dbQuoteString(con, data$file))
    what <- sprintf("file %s", encodeString(data$file, quote = "\""))
  } else {
    if (!DBI::dbExistsTable(con, data$table)) {
      if (own) DBI::dbDisconnect(con, shutdown = TRUE)
      stop(sprintf("`data` names table \"%s\", which is not in the connection", data$table), call. = FALSE)
    }
    from <- as.character(DBI::dbQuoteIdentifier(con, data$table))
    what <- sprintf("table \"%s\"", data$table)
  }
  list(con = con, from = from, own = own, what = what)
}

# An in-process DuckDB for a file read by a connection of our own.  It
# keeps nothing between sessions, as duckdb's default does; saying so
# (where the installed duckdb takes `shared_home`) spares the user its
# notice about that on every fit.
duckdb_driver <- function() {
  if ("shared_home" %in% names(formals(duckdb::duckdb))) duckdb::duckdb(shared_home = FALSE) else duckdb::duckdb()
}

# The table's columns, names and types only (no rows), or an error naming
# the argument `arg` that gave the table.
table_schema <- function(tab, arg) {
  tryCatch(DBI::dbGetQuery(tab$con, sprintf("SELECT * FROM %s LIMIT 0", tab$from)),
           error = function(e) stop(sprintf("`%s`'s %s cannot be read: %s", arg, tab$what, conditionMessage(e)),
                                    call. = FALSE))
}

# dp_glm() on a table: the public checks (formula, schema, bounds,
# levels), the charge, then newton_fit() on a source whose sums are SQL
# aggregates.
table_glm <- function(formula, data, family, epsilon, delta, max_norm, bounds, weights, levels, start,
                      inference, dots, call, method) {
  if (method != "newton") {
    stop("a table or file as `data` is fitted by method = \"newton\" only (full-batch passes)", call. = FALSE)
  }
  tab <- open_table(data)
  if (tab$own) on.exit(DBI::dbDisconnect(tab$con, shutdown = TRUE), add = TRUE)
  con <- tab$con
  # the schema: names and types only
  schema <- table_schema(tab, "data")
  plan <- table_plan(formula, schema, family, bounds, weights, levels)
  source <- table_source(con, tab$from, plan, family$family)
  n <- source$count()
  # an integer, as nrow(data) is in memory, where it fits
  if (n <= .Machine$integer.max) n <- as.integer(n)
  if (!(n >= 1)) stop(sprintf("`data`'s %s must have at least one row", tab$what), call. = FALSE)
  if (missing(delta)) {
    stop(sprintf(paste0("`delta` is missing: give the budget's delta, a number in (0, 1) well below ",
                        "1 / n = %s (see ?dp_glm, Setting up a fit)"), format(signif(1 / n, 3))), call. = FALSE)
  }
  theta <- stats::setNames(numeric(length(plan$columns)), plan$columns)
  if (!is.null(start)) {
    expected <- sprintf("NULL or %d finite numbers, one per coefficient", length(theta))
    check_values(start, "start", expected)
    if (length(start) != length(theta)) arg_error("start", expected, start)
    theta[] <- as.double(start)
  }
  glm_charge(dots, epsilon, delta, n, 0, family$family, "newton")
  attr(source, "contrasts") <- plan$contrasts
  newton_glm(source, NULL, NULL, NULL, family, n, epsilon, delta, max_norm, inference, theta, dots,
             list(formula = formula, terms = plan$terms, bounds = plan$bounds, frame = plan$frame, call = call))
}

# The model from the formula and the schema alone: the model matrix's
# columns and, for each, its SQL in the table's columns; the terms and a
# frame without rows for the methods.
table_plan <- function(formula, schema, family, bounds, weights, levels) {
  tt <- stats::terms(formula)
  if (!is.null(attr(tt, "offset"))) {
    stop("out of core, `formula` takes no offset() term in this version", call. = FALSE)
  }
  lhs <- formula[[2L]]
  if (!is.name(lhs)) {
    stop(sprintf("out of core, the response must be a column, not `%s`", deparse1(lhs)), call. = FALSE)
  }
  labels <- attr(tt, "term.labels")
  vars <- as.list(attr(tt, "variables"))[-1L]
  for (e in vars) {
    if (!is.name(e)) {
      stop(sprintf(paste0("out of core, `formula` takes main effects of columns only (and an intercept); ",
                          "the term `%s` is not one: make it a column of the table"), deparse1(e)), call. = FALSE)
    }
  }
  if (any(attr(tt, "order") > 1L)) {
    stop(sprintf("out of core, `formula` takes main effects only; `%s` is an interaction",
                 labels[attr(tt, "order") > 1L][1L]), call. = FALSE)
  }
  response <- as.character(lhs)
  features <- labels
  if (!is.null(levels) && (!is.list(levels) || is.null(names(levels)) || any(!nzchar(names(levels))) ||
                           !all(vapply(levels, function(l) is.character(l) && length(l) >= 1L && !anyNA(l) &&
                                         !anyDuplicated(l), NA)))) {
    arg_error("levels", "NULL or a named list of distinct level names (character vectors), one per factor column",
              levels)
  }
  wname <- NULL
  if (!is.null(weights)) {
    wname <- if (is.name(weights)) as.character(weights) else if (is.character(weights) && length(weights) == 1L) weights
    if (is.null(wname)) {
      stop("out of core, `weights` names a column of the table: weights = w or weights = \"w\"", call. = FALSE)
    }
  }
  needed <- unique(c(response, features, wname))
  absent <- setdiff(needed, names(schema))
  if (length(absent)) {
    stop(sprintf("`formula` or `weights` names %s not in the table: %s",
                 if (length(absent) == 1L) "a column" else "columns",
                 paste0("`", absent, "`", collapse = ", ")), call. = FALSE)
  }
  kind <- function(v) column_kind(schema, v)
  type_error <- function(v, need) {
    stop(sprintf("table column `%s` must be %s, not of type %s", v, need, class(schema[[v]])[1L]), call. = FALSE)
  }
  # an enumerated column (DuckDB's ENUM, read as a factor) shows its levels
  # in the schema: one outside those declared is an error, found without
  # reading a row
  undeclared <- function(v) {
    extra <- setdiff(levels(schema[[v]]), levels[[v]])
    if (is.factor(schema[[v]]) && length(extra)) {
      stop(sprintf("table column `%s` has %s outside `levels$%s`: %s; declare %s", v,
                   if (length(extra) == 1L) "a level" else "levels", v, paste0("\"", extra, "\"", collapse = ", "),
                   if (length(extra) == 1L) "it" else "them"), call. = FALSE)
    }
  }
  # the zero-row frame that sets the terms, the columns and their names
  proto <- list()
  y_sql <- NULL
  ycol <- DBI::dbQuoteIdentifier(DBI::ANSI(), response)
  valid <- character(0)
  if (family$family == "binomial") {
    if (response %in% names(levels)) {
      lv <- levels[[response]]
      if (length(lv) != 2L) stop(sprintf("`levels$%s` must have two levels for a binomial response", response), call. = FALSE)
      if (!(kind(response) %in% c("text", "number"))) type_error(response, "text or whole numbers, as a declared factor")
      undeclared(response)
      y_sql <- sprintf("CASE WHEN %s THEN %s ELSE %s END", sql_level(ycol, kind(response), lv[2]), sql_number(1),
                       sql_number(0))
      valid <- sql_levels(ycol, kind(response), lv)
      proto[[response]] <- factor(character(0), levels = lv)
    } else {
      if (!(kind(response) %in% c("number", "logical"))) {
        type_error(response, "0/1 numbers or logical for a binomial response, or a factor declared in `levels`")
      }
      y_sql <- sprintf("CAST(%s AS DOUBLE)", ycol)
      valid <- sprintf("%s IN (0.0, 1.0)", y_sql)
      proto[[response]] <- numeric(0)
    }
  } else {
    if (kind(response) != "number") type_error(response, sprintf("numeric for a %s() response", family$family))
    proto[[response]] <- numeric(0)
  }
  for (v in features) {
    if (v %in% names(levels)) {
      if (!(kind(v) %in% c("text", "number", "logical"))) type_error(v, "text or whole numbers, as a declared factor")
      undeclared(v)
      proto[[v]] <- factor(character(0), levels = levels[[v]])
    } else {
      if (kind(v) == "text") {
        stop(sprintf(paste0("table column `%s` is text: declare its levels, levels = list(%s = c(...)), since ",
                            "reading them from the table would depend on the rows"), v, v), call. = FALSE)
      }
      if (kind(v) == "logical") {
        stop(sprintf("table column `%s` is logical: declare it a factor, levels = list(%s = c(\"FALSE\", \"TRUE\"))",
                     v, v), call. = FALSE)
      }
      if (kind(v) != "number") type_error(v, "numeric, or a factor declared in `levels`")
      proto[[v]] <- numeric(0)
    }
  }
  if (!is.null(wname)) {
    if (kind(wname) != "number") type_error(wname, "numeric for weights")
    if (!(wname %in% names(proto))) proto[[wname]] <- numeric(0)
  }
  proto <- as.data.frame(proto, optional = TRUE)
  bounds <- check_bounds(bounds, formula, proto, family)
  unbounded <- setdiff(c(features[!vapply(features, function(v) is.factor(proto[[v]]), NA)],
                         if (family$family == "gaussian") response), names(bounds))
  if (length(unbounded)) {
    stop(sprintf(paste0("out of core, `bounds` must give every numeric column the model reads (a gaussian() ",
                        "response included) public bounds: %s %s none; bounds = list(%s = c(lower, upper))"),
                 paste0("`", unbounded, "`", collapse = ", "), if (length(unbounded) == 1L) "has" else "have",
                 unbounded[1L]), call. = FALSE)
  }
  frame <- bounded_frame(formula, proto, bounds)
  terms <- attr(frame, "terms")
  attr(terms, "own_units") <- attr(frame, "own_units")
  x <- stats::model.matrix(terms, frame)
  if (ncol(x) == 0L) arg_error("formula", "a formula with at least one coefficient", formula, what = deparse1(formula))
  assign <- attr(x, "assign")
  # each column's SQL, in the table's columns clamped and scaled as in memory
  sql <- character(ncol(x))
  ok <- c(sprintf("%s IS NOT NULL", ycol), valid)
  for (j in seq_len(ncol(x))) {
    if (assign[j] == 0L) {
      sql[j] <- sql_number(1)
      next
    }
    v <- labels[assign[j]]
    q <- DBI::dbQuoteIdentifier(DBI::ANSI(), v)
    if (is.factor(proto[[v]])) {
      lv <- levels[[v]]
      k <- sum(assign == assign[j])
      cm <- if (k == length(lv)) diag(length(lv)) else stats::contrasts(frame[[v]])
      col <- which(which(assign == assign[j]) == j)
      sql[j] <- sprintf("CASE %s ELSE %s END", paste(sprintf("WHEN %s THEN %s", vapply(lv, function(l) sql_level(q, kind(v), l), ""),
                                                            vapply(cm[, col], sql_number, "")), collapse = " "), sql_number(0))
    } else {
      sql[j] <- sql_scaled(q, bounds[[v]])
    }
  }
  for (v in features) {
    q <- DBI::dbQuoteIdentifier(DBI::ANSI(), v)
    ok <- c(ok, if (is.factor(proto[[v]])) sql_levels(q, kind(v), levels[[v]]) else sql_finite(q))
  }
  if (family$family == "gaussian") {
    ok <- c(ok, sql_finite(ycol))
    y_sql <- sql_scaled(ycol, bounds[[response]])
  }
  if (family$family == "poisson") {
    # a count: finite and not negative, as in memory
    ok <- c(ok, sql_finite(ycol), sprintf("%s >= 0", ycol))
    y_sql <- sprintf("CAST(%s AS DOUBLE)", ycol)
  }
  w_sql <- if (is.null(wname)) sql_number(1) else {
    q <- DBI::dbQuoteIdentifier(DBI::ANSI(), wname)
    sprintf("CASE WHEN %s >= 0 AND %s <= 1 THEN CAST(%s AS DOUBLE) ELSE %s END", q, q, q, sql_number(0))
  }
  if (!is.null(wname)) ok <- c(ok, sprintf("%s IS NOT NULL", DBI::dbQuoteIdentifier(DBI::ANSI(), wname)))
  list(columns = colnames(x), sql = sql, y = y_sql, w = w_sql, ok = paste0("(", unique(ok), ")", collapse = " AND "),
       terms = terms, frame = frame, bounds = bounds, contrasts = attr(x, "contrasts"))
}

# A column's kind, from the schema's zero-row frame.
column_kind <- function(schema, v) {
  col <- schema[[v]]
  if (is.factor(col) || is.character(col)) return("text")
  if (is.logical(col)) return("logical")
  if (is.integer(col) || (is.numeric(col) && !is.object(col)) || inherits(col, "integer64")) return("number")
  "other"
}

# Whether column `q` holds the declared level `level`: text compared as
# text; a logical as "TRUE" or "FALSE" (the engines write "true" as text);
# a number by its value, so that a double's 2 is level "2"
sql_level <- function(q, kind, level) {
  switch(kind,
         text = sprintf("CAST(%s AS STRING) = %s", q, sql_string(level)),
         logical = if (level %in% c("TRUE", "FALSE")) sprintf("%s = %s", q, level) else "FALSE",
         number = {
           v <- suppressWarnings(as.double(level))
           if (is.finite(v)) sprintf("CAST(%s AS DOUBLE) = %s", q, sql_number(v)) else "FALSE"
         })
}
sql_levels <- function(q, kind, levels) {
  sprintf("%s IS NOT NULL AND (%s)", q, paste(vapply(levels, function(l) sql_level(q, kind, l), ""), collapse = " OR "))
}

sql_string <- function(s) as.character(DBI::dbQuoteString(DBI::ANSI(), s))
# a double written so that it reads back to the same bits
# constants as doubles: a bare 0.5 is a DECIMAL in DuckDB and Spark
sql_number <- function(v) sprintf("CAST(%s AS DOUBLE)", sprintf("%.17g", v))
sql_finite <- function(q) sprintf("%s IS NOT NULL AND ABS(CAST(%s AS DOUBLE)) <= 1.7976931348623157e308", q, q)
# clamped to its bounds and scaled to [0, 1], in the order apply_bounds() takes
sql_scaled <- function(q, b) {
  sprintf("(LEAST(GREATEST(CAST(%s AS DOUBLE), %s), %s) - %s) / (%s - %s)", q, sql_number(b[1]), sql_number(b[2]),
          sql_number(b[1]), sql_number(b[2]), sql_number(b[1]))
}

# Bits of the grid below a part's bound's power of two: each rounded
# value is a whole number of at most 2^50, exact in a double and a BIGINT.
table_grid_bits <- 50
# A Gram part's rows as z z', z = x sqrt(weight): z on a grid of 31 bits,
# so that each product is a whole number of at most 2^62, exact in a BIGINT.
table_root_bits <- 31

# The grid's scale for a bound: 2^k with 2^k B <= 2^bits.
grid_scale <- function(limit, bits = table_grid_bits) 2^(bits - ceiling(log2(limit)))

# A value rounded onto the grid, as a BIGINT: DuckDB's cast rounds to
# nearest, Spark's towards zero, so neither lifts a size by more than half
# a unit, which the clip bounds leave room for (a whole number bound, as the
# warm start's, cannot be passed at all).
sql_grid <- function(e, scale) sprintf("CAST((%s) * %s AS BIGINT)", e, sprintf("%.17g", scale))

# An exact sum of whole numbers, read back as text.  DuckDB sums a BIGINT
# into a HUGEINT; an engine whose SUM keeps 64 bits (Spark) sums them as
# DECIMAL(38, 0), which holds n 2^62 for any n below 2^64.
sql_exact_sum <- function(e, name, wide) {
  sprintf(if (wide) "CAST(SUM(%s) AS STRING) AS %s" else "CAST(SUM(CAST(%s AS DECIMAL(38, 0))) AS STRING) AS %s",
          e, name)
}

# Rows per block of a streamed pass: with values of at most 2^32 (a limb's
# product) a block's column sums stay below 2^53, exact in a double.
table_block <- 65536L

# An exact sum of whole numbers in R: m entries as 16-bit limbs, the lowest
# first, each but the top one kept in [0, 2^16) so that the form is unique.
exact_sum <- function(m) matrix(0, 9L, m)
exact_carry <- function(acc) {
  for (k in seq_len(nrow(acc) - 1L)) {
    carry <- floor(acc[k, ] / 65536)
    acc[k, ] <- acc[k, ] - carry * 65536
    acc[k + 1L, ] <- acc[k + 1L, ] + carry
  }
  acc
}
# A block's rows added: `v` a matrix of whole numbers, one row per table
# row; with `upper`, the sums of the products v_j v_k at those pairs
# (|v| <= 2^31), split in 16-bit halves so that every product and block sum
# is exact; without, the column sums (|v| <= 2^50), split at 2^32.
exact_add <- function(acc, v, upper) {
  if (is.null(upper)) {
    hi <- floor(v / 2^32)
    acc[1L, ] <- acc[1L, ] + colSums(v - hi * 2^32)
    acc[3L, ] <- acc[3L, ] + colSums(hi)
  } else {
    hi <- floor(v / 65536)
    lo <- v - hi * 65536
    cross <- crossprod(hi, lo)
    acc[1L, ] <- acc[1L, ] + crossprod(lo)[upper]
    acc[2L, ] <- acc[2L, ] + (cross + t(cross))[upper]
    acc[3L, ] <- acc[3L, ] + crossprod(hi)[upper]
  }
  exact_carry(acc)
}
exact_value <- function(acc) {
  v <- acc[nrow(acc), ]
  for (k in rev(seq_len(nrow(acc) - 1L))) v <- v * 65536 + acc[k, ]
  v
}

# A sum read back: a whole number as text, converted once.
grid_value <- function(text, scale) {
  v <- as.double(text)
  v[is.na(text)] <- 0
  v / scale
}

# The source newton_fit() reads: the warm start's sum and each step's
# parts, each one aggregate over the table.  `wide`: the engine's SUM of a
# BIGINT cannot overflow (DuckDB's is a HUGEINT).
table_source <- function(con, from, plan, family, wide = inherits(con, "duckdb_connection")) {
  columns <- plan$columns
  p <- length(columns)
  at <- match("(Intercept)", columns)
  # the centred basis (centre_columns()): x - 0.5 for every column but the
  # intercept, whose value is 1 on an active row
  xs <- vapply(seq_len(p), function(j) {
    if (is.na(at) || j == at) plan$sql[j] else sprintf("(%s) - %s", plan$sql[j], sql_number(0.5))
  }, "")
  inner <- sprintf("SELECT %s, CASE WHEN %s THEN %s ELSE CAST(0 AS DOUBLE) END AS y_, CASE WHEN %s THEN %s ELSE CAST(0 AS DOUBLE) END AS w_ FROM %s",
                   paste(sprintf("CASE WHEN %s THEN %s ELSE CAST(0 AS DOUBLE) END AS x%d_", plan$ok, xs, seq_len(p)), collapse = ", "),
                   plan$ok, plan$y, plan$ok, plan$w, from)
  x <- sprintf("x%d_", seq_len(p))
  normed <- sprintf("SELECT *, %s AS s2_ FROM (%s) AS r1_", paste(sprintf("%s * %s", x, x), collapse = " + "), inner)
  # The engine's own message is not shown, since it might quote a row.
  # Before the charge nothing is spent; after it the whole charge stands.
  fail <- function(before = FALSE) {
    state <- if (tryCatch(DBI::dbIsValid(con), error = function(e) FALSE)) "the query failed" else
      "the connection is no longer valid"
    stop(structure(class = c("quorvantis_table_error", "error", "condition"), list(call = NULL, message = sprintf(
      if (before) {
        "reading `data` failed (%s; the engine's message is not shown, since it may quote a row); nothing was charged"
      } else {
        paste0("a pass over the table failed during the fit (%s; the engine's message is not shown, since it may ",
               "quote a row): the fit's whole budget was charged before its first release, and is spent")
      }, state))))
  }
  run <- function(sql, before = FALSE) tryCatch(DBI::dbGetQuery(con, sql), error = function(e) fail(before))
  fail_if_short <- function(got, k) {
    if (nrow(got) != 1L || ncol(got) != k) stop("a pass over the table returned an unexpected shape", call. = FALSE)
    got
  }
  # clipped as clipped_weights() clips, to a bound lowered by more than the
  # rounding of the norms and by the grid's rounding to nearest: half a
  # unit in each of p coordinates lifts a norm by at most sqrt(p) / 2 units
  # (the score's on its own grid, a Gram part's on its z's)
  shrink <- function(limit) limit * (1 - (p + 9) * .Machine$double.eps)
  score_clip <- function(limit) shrink(limit) - sqrt(p) / grid_scale(limit)
  gram_clip <- function(limit) (sqrt(shrink(limit)) - sqrt(p) / grid_scale(sqrt(limit), table_root_bits))^2
  upper <- which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)
  upper <- upper[order(upper[, "col"], upper[, "row"]), , drop = FALSE]
  as_matrix <- function(values) {
    m <- matrix(0, p, p)
    m[upper] <- values
    m[upper[, c(2, 1), drop = FALSE]] <- values
    m
  }
  # Poisson: the expected clipped score needs the distribution function per
  # row, which plain SQL lacks, so each pass reads the rows' columns in
  # blocks and R takes the part; each row's values go onto the same grids
  # and are summed exactly in 16-bit limbs, so that the sums are the same
  # whatever the blocks or the rows' order
  streamed_parts <- function(theta, max_norm, hessian_bound, meat) {
    meat_bound <- max_norm^2 / 4
    clips <- c(score = score_clip(max_norm), hessian = gram_clip(hessian_bound), meat = gram_clip(meat_bound))
    scales <- c(score = grid_scale(max_norm), hessian = grid_scale(sqrt(hessian_bound), table_root_bits),
                meat = grid_scale(sqrt(meat_bound), table_root_bits))
    acc <- list(score = exact_sum(p), hessian = exact_sum(nrow(upper)), meat = exact_sum(nrow(upper)))
    res <- tryCatch(DBI::dbSendQuery(con, sprintf("SELECT %s, y_, w_, s2_ FROM (%s) AS r2_", paste(x, collapse = ", "),
                                                  normed)), error = function(e) fail())
    on.exit(tryCatch(DBI::dbClearResult(res), error = function(e) NULL), add = TRUE)
    repeat {
      block <- tryCatch(DBI::dbFetch(res, n = table_block), error = function(e) fail())
      if (!nrow(block)) break
      xc <- as.matrix(block[x])
      w <- block$w_
      s2 <- block$s2_
      active <- w > 0 & s2 > 2^-968
      s <- sqrt(s2)
      h <- ifelse(active, max_norm / (2 * s), 0)
      mu <- exp(drop(xc %*% theta))
      mean_psi <- expected_clamp("poisson", mu, mu, h)
      psi <- pmax(pmin(mu - block$y_, h), -h)
      u <- ifelse(active, w * (psi - mean_psi), 0)
      clip <- function(value, norm, limit) ifelse(is.finite(value), value * ifelse(norm > limit, limit / norm, 1), 0)
      g <- round(xc * (clip(u, abs(u) * s, clips[["score"]]) * scales[["score"]]))
      acc$score <- exact_add(acc$score, g, NULL)
      d <- ifelse(active, w * expected_clamp_residual("poisson", mu, h), 0)
      z <- round(xc * (sqrt(pmax(clip(d, abs(d) * s2, clips[["hessian"]]), 0)) * scales[["hessian"]]))
      acc$hessian <- exact_add(acc$hessian, z, upper)
      if (meat) {
        v <- ifelse(active, w^2 * pmax(expected_clamp_square("poisson", mu, h) - mean_psi^2, 0), 0)
        z <- round(xc * (sqrt(pmax(clip(v, abs(v) * s2, clips[["meat"]]), 0)) * scales[["meat"]]))
        acc$meat <- exact_add(acc$meat, z, upper)
      }
    }
    out <- list(score = release_part(exact_value(acc$score) / scales[["score"]], max_norm),
                hessian = release_part(as_matrix(exact_value(acc$hessian) / scales[["hessian"]]^2), hessian_bound))
    if (meat) out$meat <- release_part(as_matrix(exact_value(acc$meat) / scales[["meat"]]^2), meat_bound)
    out
  }
  # the row count and the warm start's sum in one pass, before the charge:
  # nothing is released until newton_fit() adds the noise
  warm_sum <- NULL
  count <- function() {
    cap <- warm_cap[[family]]
    v <- switch(family, binomial = "y_", gaussian = sprintf("LEAST(GREATEST(y_, %s), %s) + %s",
                                                           sql_number(-cap / 2), sql_number(cap / 2), sql_number(cap / 2)),
                poisson = sprintf("LEAST(LN(%s + GREATEST(y_, %s)), %s)", sql_number(1), sql_number(0), sql_number(cap)))
    active <- sprintf("w_ > 0 AND s2_ > %s", sql_number(2^-968))
    e <- sprintf("CASE WHEN %s THEN w_ * (%s) ELSE CAST(0 AS DOUBLE) END", active, v)
    got <- fail_if_short(run(sprintf("SELECT CAST(COUNT(*) AS STRING) AS n_, %s FROM (%s) AS r2_",
                                     sql_exact_sum(sql_grid(e, grid_scale(cap)), "warm_", wide), normed),
                             before = TRUE), 2L)
    warm_sum <<- grid_value(got[[2L]], grid_scale(cap))
    as.double(got[[1L]])
  }
  warm <- function(family) {
    if (is.null(warm_sum)) count()
    warm_sum
  }
  parts <- function(theta, max_norm, hessian_bound, meat) {
    if (family == "poisson") return(streamed_parts(theta, max_norm, hessian_bound, meat))
    eta <- paste(sprintf("%s * %s", sql_number(theta), x), collapse = " + ")
    active <- sprintf("CASE WHEN w_ > 0 AND s2_ > %s THEN 1 ELSE 0 END", sql_number(2^-968))
    half <- if (family == "gaussian") 1 else 2
    l3 <- sprintf(paste0("SELECT *, CASE WHEN a_ = 1 THEN %s / (%s * s_) ELSE CAST(0 AS DOUBLE) END AS h_ FROM ",
                         "(SELECT *, %s AS a_, SQRT(s2_) AS s_, %s AS eta_ FROM (%s) AS r2_) AS r3_"),
                  sql_number(max_norm), sql_number(half), active, eta, normed)
    if (family == "gaussian") {
      mu <- "eta_"
      l4 <- sprintf("SELECT *, LEAST(GREATEST(%s - y_, -h_), h_) AS psi_, %s - y_ AS r_ FROM (%s) AS r4_", mu, mu, l3)
      l5 <- sprintf(paste0("SELECT *, a_ * w_ * psi_ AS u_, CASE WHEN a_ = 1 AND ABS(r_) < h_ THEN w_ ELSE CAST(0 AS DOUBLE) END AS d_, ",
                           "a_ * (w_ * psi_) * (w_ * psi_) AS v_ FROM (%s) AS r5_"), l4)
      meat_bound <- max_norm^2
    } else {
      l4 <- sprintf(paste0("SELECT *, LEAST(GREATEST(mu_ - y_, -h_), h_) AS psi_, ",
                           "(1 - mu_) * LEAST(mu_, h_) - mu_ * LEAST(1 - mu_, h_) AS m_ FROM ",
                           "(SELECT *, 1 / (1 + EXP(-LEAST(GREATEST(eta_, CAST(-700 AS DOUBLE)), CAST(700 AS DOUBLE)))) AS mu_ FROM (%s) AS r4a_) AS r4_"),
                    l3)
      l5 <- sprintf(paste0("SELECT *, a_ * w_ * (psi_ - m_) AS u_, ",
                           "a_ * w_ * (mu_ * (1 - mu_) * (LEAST(mu_, h_) + LEAST(1 - mu_, h_))) AS d_, ",
                           "a_ * w_ * w_ * GREATEST((1 - mu_) * LEAST(mu_, h_) * LEAST(mu_, h_) + ",
                           "mu_ * LEAST(1 - mu_, h_) * LEAST(1 - mu_, h_) - m_ * m_, CAST(0 AS DOUBLE)) AS v_ FROM (%s) AS r5_"), l4)
      meat_bound <- max_norm^2 / 4
    }
    factor <- function(value, norm, clip) {
      sprintf("%s * CASE WHEN %s > %s THEN %s / (%s) ELSE CAST(1 AS DOUBLE) END", value, norm, sql_number(clip),
              sql_number(clip), norm)
    }
    l6 <- sprintf("SELECT *, %s AS cu_, %s AS cd_%s FROM (%s) AS r6_",
                  factor("u_", "ABS(u_) * s_", score_clip(max_norm)), factor("d_", "ABS(d_) * s2_", gram_clip(hessian_bound)),
                  if (meat) paste0(", ", factor("v_", "ABS(v_) * s2_", gram_clip(meat_bound)), " AS cv_") else "", l5)
    # a Gram part sum_i c_i x_i x_i' (c_i >= 0) as sum_i z_i z_i' with
    # z_i = sqrt(c_i) x_i, each |z_ij| <= sqrt(limit): z rounded onto a grid
    # of about 2^-31 sqrt(limit) once per row, so that the p (p + 1) / 2
    # products are exact integers and only p values per row are rounded
    roots <- function(weight, limit, tag) {
      sprintf("%s AS %s%d_", sql_grid(sprintf("%s * %s", x, weight), grid_scale(sqrt(limit), table_root_bits)), tag,
              seq_len(p))
    }
    gram <- function(tag) {
      sql_exact_sum(sprintf("%s%d_ * %s%d_", tag, upper[, 1], tag, upper[, 2]), sprintf("%s%d_", tag, seq_len(nrow(upper))),
                    wide)
    }
    l7 <- sprintf("SELECT %s FROM (%s) AS r7_",
                  paste(c(sprintf("%s AS g%d_", sql_grid(sprintf("%s * cu_", x), grid_scale(max_norm)), seq_len(p)),
                          roots("rd_", hessian_bound, "z"), if (meat) roots("rv_", meat_bound, "q")), collapse = ", "),
                  sprintf("SELECT *, SQRT(GREATEST(cd_, CAST(0 AS DOUBLE))) AS rd_%s FROM (%s) AS r6b_",
                          if (meat) ", SQRT(GREATEST(cv_, CAST(0 AS DOUBLE))) AS rv_" else "", l6))
    sums <- c(sql_exact_sum(sprintf("g%d_", seq_len(p)), sprintf("g%d_", seq_len(p)), wide), gram("z"),
              if (meat) gram("q"))
    got <- fail_if_short(run(sprintf("SELECT %s FROM (%s) AS r8_", paste(sums, collapse = ", "), l7)), length(sums))
    got <- unlist(got[1L, ], use.names = FALSE)
    k <- nrow(upper)
    root_scale <- function(limit) grid_scale(sqrt(limit), table_root_bits)^2
    out <- list(score = release_part(grid_value(got[seq_len(p)], grid_scale(max_norm)), max_norm),
                hessian = release_part(as_matrix(grid_value(got[p + seq_len(k)], root_scale(hessian_bound))),
                                       hessian_bound))
    if (meat) {
      out$meat <- release_part(as_matrix(grid_value(got[p + k + seq_len(k)], root_scale(meat_bound))), meat_bound)
    }
    out
  }
  list(columns = columns, count = count, warm = warm, parts = parts)
}

# predict() on a table: the linear predictor as one SQL expression over the
# rows, so that R holds one value per row and never the model matrix.
table_predict <- function(object, newdata, type, se.fit) {
  if (identical(object$family$family, "multinomial")) {
    stop("predict() on a table or file takes binomial(), gaussian() and poisson() fits", call. = FALSE)
  }
  tab <- open_table(newdata)
  if (tab$own) on.exit(DBI::dbDisconnect(tab$con, shutdown = TRUE), add = TRUE)
  con <- tab$con
  schema <- table_schema(tab, "newdata")
  tt <- stats::delete.response(object$terms)
  if (!is.null(attr(tt, "offset"))) stop("predict() on a table takes models without an offset() term", call. = FALSE)
  vars <- as.list(attr(tt, "variables"))[-1L]
  labels <- attr(tt, "term.labels")
  if (!all(vapply(vars, is.name, NA)) || any(attr(tt, "order") > 1L)) {
    stop("predict() on a table takes models of main effects of columns (and an intercept) only", call. = FALSE)
  }
  absent <- setdiff(labels, names(schema))
  if (length(absent)) {
    stop(sprintf("`newdata` lacks %s: %s", if (length(absent) == 1L) "a column of the model" else "columns of the model",
                 paste0("`", absent, "`", collapse = ", ")), call. = FALSE)
  }
  # each factor's rows of the model matrix, one per level, from a frame of
  # its levels (the other columns at a level or a bound)
  filler <- lapply(stats::setNames(labels, labels), function(v) {
    if (!is.null(object$xlevels[[v]])) factor(object$xlevels[[v]][1L], levels = object$xlevels[[v]]) else
      if (!is.null(object$bounds[[v]])) object$bounds[[v]][1L] else 0
  })
  filler <- as.data.frame(filler, optional = TRUE)
  x1 <- prediction_matrix(object, filler)
  columns <- colnames(x1)
  assign <- attr(x1, "assign")
  sql <- character(length(columns))
  ok <- character(0)
  for (j in seq_along(columns)) {
    if (assign[j] == 0L) {
      sql[j] <- sql_number(1)
      next
    }
    v <- labels[assign[j]]
    q <- DBI::dbQuoteIdentifier(DBI::ANSI(), v)
    kind <- column_kind(schema, v)
    lv <- object$xlevels[[v]]
    if (!is.null(lv)) {
      if (!(kind %in% c("text", "number", "logical"))) {
        stop(sprintf("table column `%s` must be text, whole numbers or logical, for the fit's factor", v), call. = FALSE)
      }
      frame <- filler[rep(1L, length(lv)), , drop = FALSE]
      frame[[v]] <- factor(lv, levels = lv)
      cm <- prediction_matrix(object, frame)[, j]
      sql[j] <- sprintf("CASE %s ELSE %s END", paste(sprintf("WHEN %s THEN %s", vapply(lv, function(l) sql_level(q, kind, l), ""),
                                                            vapply(cm, sql_number, "")), collapse = " "), sql_number(0))
      ok <- c(ok, sql_levels(q, kind, lv))
    } else {
      if (kind != "number") stop(sprintf("table column `%s` must be numeric, not of type %s", v, class(schema[[v]])[1L]),
                                 call. = FALSE)
      b <- object$bounds[[v]]
      sql[j] <- if (is.null(b)) sprintf("CAST(%s AS DOUBLE)", q) else sql_scaled(q, b)
      ok <- c(ok, sql_finite(q))
    }
  }
  b <- if (length(object$bounds)) object$scaled_coefficients else object$coefficients
  b <- b[columns]
  eta <- paste(sprintf("%s * (%s)", sql_number(b), sql), collapse = " + ")
  valid <- if (length(ok)) paste0("(", unique(ok), ")", collapse = " AND ") else "TRUE"
  select <- sprintf("CASE WHEN %s THEN %s END AS eta_", valid, eta)
  if (se.fit) {
    v <- scaled_vcov(object, columns)
    pairs <- which(upper.tri(v, diag = TRUE), arr.ind = TRUE)
    quad <- paste(sprintf("%s * (%s) * (%s)", sql_number(ifelse(pairs[, 1] == pairs[, 2], 1, 2) * v[pairs]),
                          sql[pairs[, 1]], sql[pairs[, 2]]), collapse = " + ")
    select <- c(select, sprintf("CASE WHEN %s THEN %s END AS q_", valid, quad))
  }
  got <- tryCatch(DBI::dbGetQuery(con, sprintf("SELECT %s FROM %s", paste(select, collapse = ", "), tab$from)),
                  error = function(e) stop(sprintf("predicting on `newdata`'s %s failed (the engine's message is not shown)",
                                                   tab$what), call. = FALSE))
  eta <- as.double(got$eta_)
  scale <- 1
  yb <- response_bounds(object)
  if (!is.null(yb)) {
    scale <- yb[2] - yb[1]
    eta <- yb[1] + scale * eta
  }
  out <- if (type == "link") eta else object$family$linkinv(eta)
  if (!se.fit) return(out)
  se <- scale * sqrt(pmax(as.double(got$q_), 0))
  if (type == "response") se <- abs(object$family$mu.eta(eta)) * se
  list(fit = out, se.fit = se)
}
