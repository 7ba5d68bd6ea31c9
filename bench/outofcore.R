# dp_glm(method = "newton") out of core: a logistic fit with p = 10 from a
# Parquet file through DuckDB, against the in-memory fits and
# biglm::bigglm() over the same rows.  Writes bench/outofcore.md.
#   Rscript bench/outofcore.R side [n ...]    side by side (default 1e6 1e7)
#   Rscript bench/outofcore.R scale [n ...]   2 threads, own process (default 1e7 3e7 1e8)
#   Rscript bench/outofcore.R poisson [n ...] a Poisson fit, table and memory (default 1e6)
#   Rscript bench/outofcore.R                 both
# Side by side, timings are wall-clock in one process and memory is R's own
# (gc()'s "max used"; DuckDB's is outside it).  At scale each fit runs in a
# process of its own, under /usr/bin/time -v for the peak resident set of
# R and DuckDB together, with DuckDB's threads = 2 and memory_limit = 1GB,
# pinned to two cores with taskset.  Files go to $OOC_DIR (default tempdir()).
suppressPackageStartupMessages({
  library(Quorvantis)
  library(DBI)
  library(duckdb)
})
args <- commandArgs(TRUE)
mode <- if (length(args)) args[1] else "both"
p <- 10
bounds <- stats::setNames(rep(list(c(0, 1)), p), paste0("x", seq_len(p)))
beta <- c(-1, rep(c(1, -1), length.out = p) * seq(0.2, 1, length.out = p))
names(beta) <- c("(Intercept)", names(bounds))
formula <- stats::as.formula(paste("y ~", paste(names(bounds), collapse = " + ")))
dir <- Sys.getenv("OOC_DIR", tempdir())
epsilon <- 1
delta <- 1e-9

fit_file <- function(con, file, seed = 1) {
  set.seed(seed)
  dp_glm(formula, dp_table_source(con, file = file), method = "newton", epsilon = epsilon, delta = delta,
         bounds = bounds)
}

if (mode == "fit") {
  # the child at scale: one fit, its time and coefficients on stdout
  con <- dbConnect(duckdb())
  dbExecute(con, "SET threads = 2")
  dbExecute(con, "SET memory_limit = '1GB'")
  t <- system.time(f <- fit_file(con, args[2]))[["elapsed"]]
  cat(sprintf("FIT %.3f %s\n", t, paste(sprintf("%.17g", f$coefficients), collapse = " ")))
  quit(save = "no")
}

# The rows made in DuckDB itself, so that R never holds them.
make_file <- function(n) {
  file <- file.path(dir, sprintf("outofcore-%g.parquet", n))
  if (file.exists(file)) return(file)
  con <- dbConnect(duckdb())
  on.exit(dbDisconnect(con, shutdown = TRUE))
  dbExecute(con, "SET threads = 3")
  dbExecute(con, "SET memory_limit = '2GB'")
  dbExecute(con, "SELECT setseed(0.25)")
  dbExecute(con, sprintf(paste0("COPY (SELECT *, CASE WHEN random() < 1 / (1 + exp(-(%s))) THEN 1 ELSE 0 END AS y ",
                                "FROM (SELECT %s FROM range(%.0f))) TO '%s' (FORMAT PARQUET)"),
                         paste(c(beta[1], sprintf("%.17g * x%d", beta[-1], seq_len(p))), collapse = " + "),
                         paste(sprintf("random() AS x%d", seq_len(p)), collapse = ", "), n, file))
  file
}

# Peak R memory (MB) while `code` runs.
peak <- function(code) {
  gc(reset = TRUE)
  t <- system.time(value <- code)[["elapsed"]]
  g <- gc()
  list(value = value, time = t, mb = sum(g[, ncol(g)]))
}
rmse <- function(fits) sqrt(mean(vapply(fits, function(f) mean((f$coefficients - beta)^2), 0)))

side <- function(n, reps) {
  file <- make_file(n)
  con <- dbConnect(duckdb())
  on.exit(dbDisconnect(con, shutdown = TRUE))
  threads <- function(k) dbExecute(con, sprintf("SET threads = %d", k))
  threads(1)
  t1 <- peak(fit_file(con, file))
  threads(2)
  t2 <- peak(fit_file(con, file))
  t2b <- peak(fit_file(con, file))
  same <- identical(t1$value$coefficients, t2$value$coefficients) &&
    identical(t2$value$coefficients, t2b$value$coefficients)
  # in memory: the read, then the same method at the same seed
  read <- peak(d <- dbGetQuery(con, sprintf("SELECT * FROM read_parquet('%s')", file)))
  mem <- peak({
    set.seed(1)
    dp_glm(formula, d, method = "newton", epsilon = epsilon, delta = delta, bounds = bounds)
  })
  diff <- max(abs(mem$value$coefficients - t2$value$coefficients))
  # the in-memory default (method = "sgd"), timed once, and both methods'
  # coefficient RMSE against the truth over `reps` seeds
  sgd <- peak({
    set.seed(1)
    dp_glm(formula, d, epsilon = epsilon, delta = delta, bounds = bounds)
  })
  table_fits <- c(list(t2$value), lapply(seq_len(reps - 1) + 1, function(s) fit_file(con, file, s)))
  sgd_fits <- c(list(sgd$value), lapply(seq_len(reps - 1) + 1, function(s) {
    set.seed(s)
    dp_glm(formula, d, epsilon = epsilon, delta = delta, bounds = bounds)
  }))
  rm(d)
  # bigglm over the same file, in chunks of 1e5 rows read from DuckDB
  big <- peak({
    query <- sprintf("SELECT * FROM read_parquet('%s')", file)
    res <- dbSendQuery(con, query)
    chunk <- function(reset = FALSE) {
      if (reset) {
        dbClearResult(res)
        res <<- dbSendQuery(con, query)
        return(NULL)
      }
      got <- dbFetch(res, n = 1e5)
      if (nrow(got) == 0L) NULL else got
    }
    f <- biglm::bigglm(formula, data = chunk, family = binomial(), chunksize = 1e5, maxit = 8)
    dbClearResult(res)
    f
  })
  out <- data.frame(
    n = format(n, scientific = TRUE), table_1_thread_s = t1$time, table_2_threads_s = t2$time,
    table_R_mb = max(t1$mb, t2$mb), identical_threads_runs = same, read_s = read$time,
    memory_newton_s = mem$time, memory_R_mb = max(read$mb, mem$mb), max_coef_diff_vs_memory = signif(diff, 3),
    memory_sgd_s = sgd$time, bigglm_s = big$time, bigglm_R_mb = big$mb,
    rmse_table = signif(rmse(table_fits), 3), rmse_memory_default = signif(rmse(sgd_fits), 3), reps = reps,
    rmse_bigglm = signif(sqrt(mean((stats::coef(big$value) - beta)^2)), 3))
  print(out)
  out
}

scale <- function(n) {
  file <- make_file(n)
  log <- tempfile()
  cmd <- sprintf("taskset -c 0,1 /usr/bin/time -v -o %s Rscript bench/outofcore.R fit %s", log, shQuote(file))
  fit <- grep("^FIT ", system(cmd, intern = TRUE), value = TRUE)
  rss <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", readLines(log), value = TRUE)))
  values <- as.numeric(strsplit(fit, " ")[[1]][-1])
  out <- data.frame(n = format(n, scientific = TRUE), file_gb = signif(file.size(file) / 1e9, 3),
                    fit_2_cores_s = values[1], peak_rss_mb = round(rss / 1024),
                    rmse_vs_truth = signif(sqrt(mean((values[-1] - beta)^2)), 3))
  print(out)
  unlink(file)
  out
}

# Poisson, whose passes stream the rows to R in blocks: the table fit on
# 2 threads against the in-memory Newton fit (after its read) at one seed.
poisson_side <- function(n) {
  file <- file.path(dir, sprintf("outofcore-poisson-%g.parquet", n))
  con <- dbConnect(duckdb())
  on.exit(dbDisconnect(con, shutdown = TRUE))
  dbExecute(con, "SET threads = 2")
  if (!file.exists(file)) {
    # made in R (rpois()), written to the file, and dropped
    set.seed(2)
    x <- matrix(stats::runif(n * p), n, dimnames = list(NULL, names(bounds)))
    rows <- data.frame(x, y = stats::rpois(n, exp(0.5 + drop(x %*% (beta[-1] / 2)))))
    rm(x)
    dbWriteTable(con, "counts", rows)
    rm(rows)
    dbExecute(con, sprintf("COPY counts TO '%s' (FORMAT PARQUET)", file))
    dbExecute(con, "DROP TABLE counts")
  }
  fit <- function(data) {
    set.seed(1)
    dp_glm(formula, data, family = poisson(), method = "newton", epsilon = epsilon, delta = delta, bounds = bounds)
  }
  table <- peak(fit(dp_table_source(con, file = file)))
  mem <- peak({
    d <- dbGetQuery(con, sprintf("SELECT * FROM read_parquet('%s')", file))
    fit(d)
  })
  out <- data.frame(n = format(n, scientific = TRUE), poisson_table_2_threads_s = table$time, table_R_mb = table$mb,
                    memory_newton_with_read_s = mem$time, memory_R_mb = mem$mb,
                    max_coef_diff_vs_memory = signif(max(abs(table$value$coefficients - mem$value$coefficients)), 3))
  print(out)
  out
}

table_md <- function(out) {
  c(paste("|", paste(names(out), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(out)), collapse = " | "), "|"),
    apply(out, 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|")))
}
sizes <- as.numeric(args[-1])
results <- list()
if (mode %in% c("side", "both")) {
  ns <- if (length(sizes) && mode == "side") sizes else c(1e6, 1e7)
  results$side <- do.call(rbind, lapply(ns, side, reps = 3))
}
if (mode %in% c("poisson", "both")) {
  ns <- if (length(sizes) && mode == "poisson") sizes else 1e6
  results$poisson <- do.call(rbind, lapply(ns, poisson_side))
}
if (mode %in% c("scale", "both")) {
  ns <- if (length(sizes) && mode == "scale") sizes else c(1e7, 3e7, 1e8)
  results$scale <- do.call(rbind, lapply(ns, scale))
}
saveRDS(results, file.path(dir, sprintf("outofcore-%s.rds", mode)))
header <- sprintf("`Rscript bench/outofcore.R %s`, %s, R %s, DuckDB %s, biglm %s.", paste(args, collapse = " "),
                  format(Sys.Date()), getRversion(), utils::packageVersion("duckdb"), utils::packageVersion("biglm"))
for (k in names(results)) writeLines(c(header, "", table_md(results[[k]])), file.path(dir, sprintf("outofcore-%s.md", k)))
