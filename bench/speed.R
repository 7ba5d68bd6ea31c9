# How long a dp_glm() fit takes beside glm() on the same rows, side by side
# in one process.  Needs Quorvantis and bench installed.  From the root of
# the tree:
#   Rscript bench/speed.R            # writes bench/speed.md
#   Rscript bench/speed.R --print    # prints the table only
#   Rscript bench/speed.R --out FILE # writes FILE instead (speed-before.md:
#                                    # the same run on the code before the
#                                    # speed-ups, installed elsewhere)
#
# Logistic rows, features uniform on [0, 1] with public bounds c(0, 1),
# epsilon 1, delta 1e-6, one thread (Quorvantis.threads = 1; R's reference
# BLAS is single-threaded).  The cells:
# 1. 1e4 rows x 20 features, inference = TRUE, by each method; target: under
#    2 s a fit.
# 2. 1e5 rows x 20 features, a plain fit, by each method; target: at most
#    glm()'s time.
# Each round times glm() and the fits once each with bench::mark(), in the
# same call: "first fit" with the calibration cache emptied (the noise
# multiplier is searched for, as in a fresh session), "again" with it kept
# (a second fit at the same settings).  A round's ratio is its fit's time
# over its glm() time; the table gives medians over the rounds, so that a
# load that comes and goes on a shared machine moves both sides alike.
#
# Passes over the data: DP-SGD reads a Poisson sample of the rows each
# step, sample_rate * n rows on average, so steps * sample_rate passes in
# all (the epochs), and with inference one full pass for each of its
# releases (two for the logistic model).  Noisy Newton makes one full pass
# per release: the warm start and each step (with inference the last
# step's pass also sums the variance of the score).  The front end
# (model.frame(), model.matrix(), the bounds) reads the data a fixed few
# times more in either method, as glm() does.
suppressPackageStartupMessages({
  library(Quorvantis)
  library(bench)
})
args <- commandArgs(trailingOnly = TRUE)
options(Quorvantis.threads = 1)
rounds <- 9
epsilon <- 1
delta <- 1e-6

simulate <- function(n, d, seed) {
  set.seed(seed)
  x <- matrix(stats::runif(n * d), n, d, dimnames = list(NULL, paste0("x", seq_len(d))))
  beta <- stats::runif(d, -2, 2)
  data.frame(y = stats::rbinom(n, 1, stats::plogis(drop((x - 0.5) %*% beta))), x)
}

cache <- Quorvantis:::calibration_cache
forget <- function() rm(list = ls(cache, all.names = TRUE), envir = cache)

seconds <- function(marks) stats::setNames(as.numeric(marks$median), as.character(marks$expression))

# One cell: glm() and both methods, first fit and again, `rounds` times.
cell <- function(n, d, inference, seed) {
  data <- simulate(n, d, seed)
  bounds <- stats::setNames(rep(list(c(0, 1)), d), names(data)[-1])
  fit <- function(method) {
    suppressWarnings(dp_glm(y ~ ., data, epsilon = epsilon, delta = delta, bounds = bounds,
                            inference = inference, method = method, progress = FALSE))
  }
  fits <- list(sgd = fit("sgd"), newton = fit("newton"))
  times <- t(vapply(seq_len(rounds), function(r) {
    set.seed(r)
    seconds(bench::mark(glm = stats::glm(y ~ ., stats::binomial(), data),
                        sgd_first = {
                          forget()
                          fit("sgd")
                        },
                        sgd_again = fit("sgd"),
                        newton_first = {
                          forget()
                          fit("newton")
                        },
                        newton_again = fit("newton"),
                        iterations = 1, check = FALSE, filter_gc = FALSE, memory = FALSE))
  }, numeric(5)))
  passes <- c(sgd = fits$sgd$privacy$steps * fits$sgd$privacy$sample_rate +
                if (inference) length(fits$sgd$inference$noise_multiplier) else 0,
              newton = fits$newton$privacy$steps)
  list(n = n, d = d, inference = inference, times = times, passes = passes,
       steps = c(sgd = fits$sgd$privacy$steps, newton = fits$newton$privacy$steps))
}

cells <- list(cell(1e4, 20, TRUE, 1), cell(1e5, 20, FALSE, 2))

# Where a plain fit at 1e5 x 20 spends its time (calibration cached): the
# share of Rprof's samples inside each named function, over 5 fits.
profile <- function(method, parts) {
  data <- simulate(1e5, 20, 2)
  bounds <- stats::setNames(rep(list(c(0, 1)), 20), names(data)[-1])
  fit <- function() {
    suppressWarnings(dp_glm(y ~ ., data, epsilon = epsilon, delta = delta, bounds = bounds, method = method,
                            progress = FALSE))
  }
  fit()
  file <- tempfile()
  utils::Rprof(file, interval = 0.005)
  for (i in 1:5) fit()
  utils::Rprof(NULL)
  total <- utils::summaryRprof(file)$by.total
  share <- function(f) if (f %in% rownames(total)) total[f, "total.pct"] else 0
  vapply(names(parts), function(f) share(paste0("\"", f, "\"")), 0)
}
sgd_parts <- c(clipped = "the steps' clipped batch sums", draw = "the Poisson samples",
               glm_sums = "the rows' layout for the batches (centring, norms, transposed copy)",
               bounded_frame = "the model frame with the bounds", model.matrix.default = "the model matrix")
newton_parts <- c(weighted_gram = "the Hessians' weighted crossprod() (reference BLAS)",
                  newton_parts = "each step's parts in all", newton_memory_source = "the centred rows and their norms",
                  bounded_frame = "the model frame with the bounds", model.matrix.default = "the model matrix")
shares <- list(sgd = profile("sgd", sgd_parts), newton = profile("newton", newton_parts))

line <- function(c, method, when, target) {
  t <- c$times[, paste0(method, "_", when)]
  g <- c$times[, "glm"]
  sprintf("| %s x %d, %s | %s | %s | %.0f | %.3f s | %.3f s | %.2f x (rounds %s) | %s |",
          format(c$n, scientific = TRUE), c$d, if (c$inference) "inference = TRUE" else "plain",
          if (method == "sgd") "\"sgd\" (default)" else "\"newton\"", when, c$passes[[method]],
          stats::median(g), stats::median(t), stats::median(t / g),
          paste(sprintf("%.2f", t / g), collapse = ", "), target)
}
share_lines <- function(method, parts) {
  sprintf("| %s | %s | %s | %.0f%% |", method, names(parts), parts, shares[[method]][names(parts)])
}
load <- if (file.exists("/proc/loadavg")) strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3] else rep(NA, 3)
out <- c(sprintf("Measured %s with Quorvantis %s by `Rscript bench/speed.R`, one thread, %d rounds, R %s, %s;",
                 format(Sys.Date()), packageVersion("Quorvantis"), rounds, getRversion(),
                 basename(extSoftVersion()[["BLAS"]])),
         sprintf("load average %s at the end (%d processors).", paste(load, collapse = ", "),
                 parallel::detectCores()),
         "",
         paste("| rows x features, fit | method | | passes over the data | glm() | dp_glm() |",
               "dp_glm() / glm(), median of rounds | target |"),
         "| --- | --- | --- | --- | --- | --- | --- | --- |",
         unlist(lapply(c("sgd", "newton"), function(m) {
           c(line(cells[[1]], m, "first", "under 2 s"), line(cells[[1]], m, "again", "under 2 s"))
         })),
         unlist(lapply(c("sgd", "newton"), function(m) {
           c(line(cells[[2]], m, "first", "at most 1.0 x"), line(cells[[2]], m, "again", "at most 1.0 x"))
         })),
         "",
         paste("\"first\": the calibration cache emptied before the fit, so that the noise multiplier is",
               "searched for, as in a session's first fit at these settings; \"again\": a second fit at the same",
               "settings. Passes over the data: DP-SGD's steps times its sample rate (the epochs), plus one full",
               "pass for each inference release; noisy Newton's releases, one full pass each (the warm start and",
               "the steps)."),
         "",
         "Where a plain fit at 1e5 x 20 spends its time (calibration cached), share of Rprof's samples over 5 fits:",
         "",
         "| method | function | what | share |",
         "| --- | --- | --- | --- |",
         share_lines("sgd", sgd_parts), share_lines("newton", newton_parts))
target <- if ("--out" %in% args) args[match("--out", args) + 1L] else "bench/speed.md"
if (!("--print" %in% args)) writeLines(out, target)
cat(out, sep = "\n")
