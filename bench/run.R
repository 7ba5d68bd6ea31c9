# Benchmarks Quorvantis against a plain copy, the row-by-row loop, base R and
# the peer samplers, in one R process.  From the root of the tree:
#   Rscript bench/run.R            # full sizes (about 80 MB matrices); writes bench/results.md and bench/benchmark.png
#   Rscript bench/run.R --tiny     # tiny sizes, a smoke test; writes to a temporary folder
args <- commandArgs(trailingOnly = TRUE)
tiny <- "--tiny" %in% args
local({
  deps <- new.env()
  sys.source("tools/install-deps.R", envir = deps)
  deps$install_missing("bench")
})
suppressPackageStartupMessages({
  library(Quorvantis)
  library(bench)
})
out_dir <- if (tiny) tempfile("bench") else "bench"
dir.create(out_dir, showWarnings = FALSE)
iterations <- if (tiny) 3 else 25

# The loop written straight from the description: one row at a time, each row
# read with a stride of nrow.
Rcpp::cppFunction('
NumericMatrix clip_rowwise(NumericMatrix g, double max_norm) {
  const int nr = g.nrow(), nc = g.ncol();
  NumericMatrix out(nr, nc);
  for (int i = 0; i < nr; ++i) {
    double s = 0.0;
    for (int j = 0; j < nc; ++j) s = s + g(i, j) * g(i, j);
    const double norm = std::sqrt(s);
    const double f = (norm > max_norm && norm > 0.0) ? max_norm / norm : 1.0;
    for (int j = 0; j < nc; ++j) out(i, j) = g(i, j) * f;
  }
  return out;
}')

# The floor for any exact sampler: one draw and one logarithm per element,
# into one vector that is not zero-filled first.
Rcpp::cppFunction('
NumericVector log_unif_floor(int n) {
  NumericVector out(Rcpp::no_init(n));
  for (R_xlen_t i = 0; i < n; ++i) out[i] = std::log(unif_rand());
  return out;
}')

seconds <- function(x) as.numeric(x)
mark <- function(...) {
  bench::mark(..., iterations = iterations, check = FALSE, filter_gc = FALSE,
              memory = TRUE, time_unit = "s")
}
summarise <- function(bm, group, size) {
  data.frame(group = group, size = size, method = as.character(bm$expression),
             min = seconds(bm$min), median = seconds(bm$median),
             mem_alloc = as.numeric(bm$mem_alloc), stringsAsFactors = FALSE)
}

rows <- list()

# Clipping: three shapes of about 80 MB (tiny: about 80 kB), plus the wide
# shape at smaller widths for the plot.
shapes <- if (tiny) {
  list(wide = c(16, 640), tall = c(1000, 10), square = c(100, 100))
} else {
  list(wide = c(256, 40000), tall = c(100000, 100), square = c(3000, 3000))
}
widths <- if (tiny) c(160, 640) else c(2500, 10000, 40000)
set.seed(1)
clip_cases <- c(
  lapply(names(shapes), function(s) list(group = paste("clip", s), dims = shapes[[s]])),
  lapply(head(widths, -1), function(w) list(group = "clip wide", dims = c(shapes$wide[1], w)))
)
for (case in clip_cases) {
  g <- matrix(rnorm(prod(case$dims)), case$dims[1])
  bound <- median(sqrt(rowSums(g^2)))
  stopifnot(identical(clip_gradients(g, bound), clip_rowwise(g, bound)))
  bm <- mark(
    copy = g * 1,
    Quorvantis = clip_gradients(g, bound),
    rowwise_loop = clip_rowwise(g, bound),
    base_R = g * pmin(1, bound / sqrt(rowSums(g^2)))
  )
  rows[[length(rows) + 1]] <- summarise(bm, case$group, prod(case$dims) * 8)
  rm(g)
  invisible(gc())
}

# Sampler.
sizes <- if (tiny) c(1e3, 1e4) else c(1e5, 1e6, 1e7)
for (n in sizes) {
  bm <- mark(
    floor = log_unif_floor(n),
    Quorvantis = rlaplace(n),
    runif = runif(n),
    extraDistr = extraDistr::rlaplace(n),
    VGAM = VGAM::rlaplace(n)
  )
  rows[[length(rows) + 1]] <- summarise(bm, "sampler", n)
}

# Small calls: the R functions' own cost over the bare routine.
one_row <- matrix(c(3, 4), 1)
bm <- bench::mark(
  clip_gradients = clip_gradients(one_row, 1),
  clip_routine = .Call("_Quorvantis_clip_gradients_cpp", one_row, 1, PACKAGE = "Quorvantis"),
  rlaplace = rlaplace(1),
  laplace_routine = .Call("_Quorvantis_rlaplace_cpp", 1L, 1, PACKAGE = "Quorvantis"),
  iterations = if (tiny) 100 else 20000, check = FALSE, time_unit = "s"
)
small <- summarise(bm, "small", 1)
res <- do.call(rbind, rows)

# Peak resident memory of a child process drawing 2e8 values (tiny: 2e5).
peak_n <- if (tiny) 2e5 else 2e8
# GNU time's "Maximum resident set size" where it is installed, otherwise the
# same figure (VmHWM) read by the child itself.
peak_kb <- function(expr) {
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))
  if (file.exists("/usr/bin/time")) {
    code <- sprintf("suppressPackageStartupMessages(library(Quorvantis)); x <- %s", expr)
    out <- system2("/usr/bin/time", c("-v", rscript, "--vanilla", "-e", shQuote(code)),
                   stdout = TRUE, stderr = TRUE, env = env)
    line <- grep("Maximum resident set size", out, value = TRUE)
  } else {
    code <- sprintf("suppressPackageStartupMessages(library(Quorvantis)); x <- %s; cat(grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))", expr)
    line <- system2(rscript, c("--vanilla", "-e", shQuote(code)), stdout = TRUE, env = env)
  }
  as.numeric(gsub("[^0-9]", "", tail(line, 1)))
}
peak <- data.frame(
  call = c(sprintf("rlaplace(%g)", peak_n), sprintf("runif(%g)", peak_n), "R alone (library(Quorvantis))"),
  peak_rss_mb = c(peak_kb(sprintf("rlaplace(%g)", peak_n)), peak_kb(sprintf("runif(%g)", peak_n)),
                  peak_kb("NULL")) / 1024
)

# The report: ratios to the reference of each group at the largest size.
ratio_table <- function(group, reference, size = NULL) {
  d <- res[res$group == group, ]
  if (is.null(size)) size <- max(d$size)
  d <- d[d$size == size, ]
  ref <- d[d$method == reference, ]
  q <- d[d$method == "Quorvantis", ]
  data.frame(
    method = d$method,
    `median (ms)` = round(d$median * 1e3, 2), `min (ms)` = round(d$min * 1e3, 2),
    `median / reference` = round(d$median / ref$median, 2), `min / reference` = round(d$min / ref$min, 2),
    `Quorvantis speed-up (median)` = round(d$median / q$median, 2),
    `mem_alloc (MB)` = round(d$mem_alloc / 2^20, 2), check.names = FALSE
  )
}
md_table <- function(d) {
  c(paste("|", paste(names(d), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(d)), collapse = " | "), "|"),
    apply(d, 1, function(r) paste("|", paste(trimws(format(r)), collapse = " | "), "|")))
}
cpu <- tryCatch(sub(".*:\\s*", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                error = function(e) "unknown")
# One line per case: Quorvantis against the floor and against each rival.
summary_row <- function(group, reference, rivals, label, size = NULL) {
  d <- res[res$group == group, ]
  if (is.null(size)) size <- max(d$size)
  d <- d[d$size == size, ]
  at <- function(m, col) d[d$method == m, col]
  q <- function(col) at("Quorvantis", col)
  both <- function(a, b) sprintf("%.2f / %.2f", a, b)
  data.frame(
    case = label,
    `Quorvantis / floor (median / min)` = both(q("median") / at(reference, "median"), q("min") / at(reference, "min")),
    `speed-up over rivals (median / min)` = paste(vapply(rivals, function(r) {
      sprintf("%s %s", r, both(at(r, "median") / q("median"), at(r, "min") / q("min")))
    }, ""), collapse = "; "),
    `allocated (MB, result alone)` = sprintf("%.2f (%.2f)", q("mem_alloc") / 2^20, size * (if (group == "sampler") 8 else 1) / 2^20),
    check.names = FALSE)
}
overview <- rbind(
  summary_row("clip wide", "copy", c("rowwise_loop", "base_R"), sprintf("clip %d x %d", shapes$wide[1], shapes$wide[2])),
  summary_row("clip tall", "copy", c("rowwise_loop", "base_R"), sprintf("clip %d x %d", shapes$tall[1], shapes$tall[2])),
  summary_row("clip square", "copy", c("rowwise_loop", "base_R"), sprintf("clip %d x %d", shapes$square[1], shapes$square[2])),
  do.call(rbind, lapply(tail(sizes, 2), function(n) {
    summary_row("sampler", "floor", c("extraDistr", "VGAM", "runif"), sprintf("rlaplace(%g)", n), n)
  }))
)
report <- c(
  sprintf("Measured %s on %s, %d cores, %s; %s, Rcpp %s, bench %s; %d iterations each.",
          format(Sys.Date()), cpu, parallel::detectCores(), R.version.string,
          paste("Quorvantis", packageVersion("Quorvantis")), packageVersion("Rcpp"),
          packageVersion("bench"), iterations),
  "", "The floor is a plain copy `g * 1` for clipping and a compiled loop storing `log(unif_rand())` for the sampler.",
  "", md_table(overview), "")
for (s in names(shapes)) {
  report <- c(report, sprintf("**Clipping, %s (%d x %d, %.0f MB)**; reference: the copy `g * 1`", s,
                              shapes[[s]][1], shapes[[s]][2], prod(shapes[[s]]) * 8 / 1e6), "",
              md_table(ratio_table(paste("clip", s), "copy")), "")
}
for (n in tail(sizes, 2)) {
  report <- c(report, sprintf("**Sampler, n = %g**; reference: the floor, `log(unif_rand())` per element", n), "",
              md_table(ratio_table("sampler", "floor", n)), "")
}
small$`median (us)` <- round(small$median * 1e6, 2)
report <- c(report, "**Small calls** (R function against the bare routine)", "",
            md_table(small[, c("method", "median (us)")]), "",
            sprintf("**Peak resident memory** of a child R process"), "",
            md_table(transform(peak, peak_rss_mb = round(peak_rss_mb))), "")
writeLines(report, file.path(out_dir, "results.md"))
saveRDS(list(res = res, small = small, peak = peak), file.path(out_dir, "results.rds"))

# The plot: time against size for each method.
png(file.path(out_dir, "benchmark.png"), width = 1100, height = 480)
op <- par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
panel <- function(d, xlab, main) {
  methods <- unique(d$method)
  cols <- seq_along(methods)
  plot(range(d$size), range(d$median), log = "xy", type = "n", xlab = xlab,
       ylab = "median time (s)", main = main)
  for (k in seq_along(methods)) {
    m <- d[d$method == methods[k], ]
    m <- m[order(m$size), ]
    lines(m$size, m$median, type = "b", pch = 19, col = cols[k], lwd = if (methods[k] == "Quorvantis") 3 else 1)
  }
  legend("topleft", methods, col = cols, pch = 19, lty = 1, bty = "n")
}
panel(transform(res[res$group == "clip wide", ], size = size / 1e6), "matrix size (MB), 256 rows",
      "Clipping, wide matrices")
panel(res[res$group == "sampler", ], "n", "Laplace sampler")
par(op)
invisible(dev.off())
cat(report, sep = "\n")
cat("\nwritten to", normalizePath(out_dir), "\n")
