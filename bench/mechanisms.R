# Benchmarks the secure side of the package side by side in one process:
# the secure fit against the seeded one, and the two mechanisms, each beside
# its lower bound, the time to read the bytes it reads; then the Gaussian
# sampler's acceptance rate against the rates that follow from its law and
# from the paper's proposal, and the noise a budget calls for.
# Needs Quorvantis and bench installed.  From the root of the tree:
#   Rscript bench/mechanisms.R          # writes bench/mechanisms.md
#   Rscript bench/mechanisms.R --tiny   # a smoke test; writes to a temporary file
#   Rscript bench/mechanisms.R --rates --out=FILE   # the rates table only
#   Rscript bench/mechanisms.R --before=FILE        # with the rates table of an
#                                                   # earlier build, made by --rates
args <- commandArgs(trailingOnly = TRUE)
tiny <- "--tiny" %in% args
rates_only <- "--rates" %in% args
suppressPackageStartupMessages({
  library(Quorvantis)
  library(bench)
})
ns <- asNamespace("Quorvantis")
out_arg <- sub("^--out=", "", grep("^--out=", args, value = TRUE))
before_arg <- sub("^--before=", "", grep("^--before=", args, value = TRUE))
out <- if (length(out_arg)) out_arg else if (tiny) tempfile(fileext = ".md") else "bench/mechanisms.md"
n <- if (tiny) 1e4 else 1e6
times <- if (tiny) 2 else 5
median_s <- function(bm) as.numeric(bm$median)
fmt <- function(v) format(v, big.mark = ",", scientific = FALSE, trim = TRUE)

# Bytes a call reads from the secure source, counted on the way.
bytes_read <- function(code) {
  count <- 0
  source <- function(k) {
    count <<- count + k
    ns$secure_bytes(k)
  }
  ns$with_byte_source(source, force(code))
  count
}
# The time to read that many bytes, in blocks of at most 1 MB as the
# mechanisms do, with a file opened per block.
read_time <- function(bytes) {
  blocks <- c(rep(2^20, bytes %/% 2^20), bytes %% 2^20)
  blocks <- blocks[blocks > 0]
  median_s(mark(for (b in blocks) ns$secure_bytes(b), iterations = times, check = FALSE, filter_gc = FALSE))
}

# The secure fit: dp_glm() on 1e5 rows and 20 features, one epoch, seeded
# and secure, and one step of each (the sample and the noise, as dp_sgd()
# takes them).
rows <- if (tiny) 2e3 else 1e5
set.seed(1)
features <- matrix(stats::runif(rows * 20), rows, 20, dimnames = list(NULL, paste0("x", 1:20)))
data <- data.frame(y = stats::rbinom(rows, 1, stats::plogis(drop((features - 0.5) %*% stats::runif(20, -2, 2)))), features)
fit <- function(secure) dp_glm(y ~ ., data, epsilon = 1, delta = 1e-5, epochs = 1, secure = secure, progress = FALSE)
privacy <- fit(FALSE)$privacy
invisible(fit(TRUE))
# seeded and secure fits in turn, so that both see the same load; the ratio
# is the median of the pairs' ratios
pairs <- t(vapply(seq_len(if (tiny) 1 else 9), function(i) {
  c(system.time(fit(FALSE))[["elapsed"]], system.time(fit(TRUE))[["elapsed"]])
}, numeric(2)))
rate <- privacy$sample_rate
z <- privacy$noise_multiplier
bound <- privacy$max_norm
total <- numeric(21)
steps <- mark(
  seeded = {
    ns$poisson_sample(rows, rate)
    total + stats::rnorm(21, sd = z * bound)
  },
  secure = {
    ns$secure_sample_rows(rows, rate)
    gaussian_mechanism(total, sensitivity = bound, noise_multiplier = z)
  },
  iterations = if (tiny) 20 else 300, check = FALSE, filter_gc = FALSE)
step_bytes <- bytes_read({
  ns$secure_sample_rows(rows, rate)
  gaussian_mechanism(total, sensitivity = bound, noise_multiplier = z)
})
fit_s <- apply(pairs, 2, stats::median)
fit_ratio <- stats::median(pairs[, 2] / pairs[, 1])
step_s <- median_s(steps)
step_floor <- read_time(step_bytes)
# the fit's lower bound: the seeded fit, and reading the secure steps' bytes
fit_floor <- fit_s[1] + privacy$steps * step_floor
load <- if (file.exists("/proc/loadavg")) strsplit(readLines("/proc/loadavg"), " ")[[1]][1] else "unknown"

# The mechanisms at n values.
x <- numeric(n)
mechanisms <- list(
  "laplace_mechanism(x, 1, 1)" = function() laplace_mechanism(x, 1, 1),
  "gaussian_mechanism(x, 1, noise_multiplier = 1)" = function() gaussian_mechanism(x, 1, noise_multiplier = 1)
)
mech <- lapply(mechanisms, function(f) {
  b <- bytes_read(f())
  s <- median_s(mark(f(), iterations = times, check = FALSE, filter_gc = FALSE))
  c(seconds = s, bytes = b, floor = read_time(b))
})

rates <- c(
  sprintf("| row | measured | target | lower bound: reading the bytes |"), "| --- | --- | --- | --- |",
  sprintf("| `secure = TRUE`, %s x 20, one epoch (%d steps): fit time over the seeded fit, median of %d pairs | %.2f (%.2f s against %.2f s) | at most 3 | %.2f |",
          fmt(rows), privacy$steps, nrow(pairs), fit_ratio, fit_s[2], fit_s[1], fit_floor / fit_s[1]),
  sprintf("| one step, secure sample and `gaussian_mechanism()` of 21 values, against the seeded sample and `rnorm()` | %.3f ms against %.3f ms; %s bytes | | %.3f ms |",
          1000 * step_s[2], 1000 * step_s[1], fmt(step_bytes), 1000 * step_floor),
  vapply(names(mech), function(name) {
    m <- mech[[name]]
    sprintf("| `%s`, %s values: values a second | %s; %.1f bytes a value | at least %s | %s |", name, fmt(n),
            fmt(signif(n / m[["seconds"]], 3)), m[["bytes"]] / n,
            if (grepl("laplace", name)) "1,000,000" else "500,000", fmt(signif(n / m[["floor"]], 3)))
  }, "")
)
header <- sprintf("Measured %s with Quorvantis %s, R %s, one process, bytes from the system's secure source; medians (%d calls of each mechanism); load average %s at the end of the table.",
                  format(Sys.Date()), packageVersion("Quorvantis"), getRversion(), times, load)
if (rates_only) {
  writeLines(c(header, "", rates), out)
  cat(readLines(out), sep = "\n")
  quit(save = "no")
}

# Memory of one secure sample, as R counts it (gc()'s peak, R's own memory
# included), against n: drawn by chunks, it stays that of a chunk.
peak_mb <- function(n) {
  invisible(gc(reset = TRUE))
  invisible(ns$secure_sample_rows(n, 256 / n))
  sum(gc()[, 6])
}
sizes <- if (tiny) c(1e4, 1e5) else c(1e5, 1e7)
memory <- c("| rows | peak memory of one secure sample at 256 rows on average (MB) |", "| --- | --- |",
            sprintf("| %s | %.0f |", fmt(sizes), vapply(sizes, peak_mb, 0)))

# Small calls, as in training: one noisy gradient sum of 10 coordinates.
y <- stats::rnorm(10)
small <- mark(
  "gaussian_mechanism, noise_multiplier = 1" = gaussian_mechanism(y, 1, noise_multiplier = 1),
  "laplace_mechanism, epsilon = 1" = laplace_mechanism(y, 1, 1),
  iterations = if (tiny) 20 else 500, check = FALSE, memory = FALSE)
per_call <- c("| call, 10 values | median (ms) |", "| --- | --- |",
              sprintf("| %s | %.2f |", as.character(small$expression), 1000 * as.numeric(small$median)))

# Acceptance: the share of the sampler's proposals that its test keeps,
# taken by the sampler's own steps.
# P(accept) for a discrete Laplace proposal of scale `scale`, kept with
# probability exp(-(|y| - shift)^2 / (2 sigma^2)), summed long-hand
accept_rate <- function(sigma, scale, shift) {
  y <- -ceiling(80 * max(scale, sigma)):ceiling(80 * max(scale, sigma))
  p <- exp(-abs(y) / scale)
  sum(p / sum(p) * exp(-(abs(y) - shift)^2 / (2 * sigma^2)))
}
draws <- if (tiny) 2e4 else 1e6
acceptance <- c("| sigma (grid steps) | measured | this proposal's law | the paper's proposal (scale floor(sigma) + 1) |",
                "| --- | --- | --- | --- |")
for (tau in c(1, 1.5, 2, 10, 1000, 2^22)) {
  p <- ns$gaussian_parameters(tau)
  bytes <- ns$block_reader()
  proposals <- ns$discrete_laplace(draws, p$a, p$b * p$c, bytes)
  e <- ns$split_square(abs(abs(proposals) - p$c), p$b, 2 * p$a)
  keep <- which(ns$bernoulli_exp_whole(e$whole, bytes))
  kept <- sum(ns$bernoulli_exp(e$rest[keep], 2 * p$a, bytes))
  sigma <- sqrt(p$a / p$b)
  t <- floor(sigma) + 1
  # beyond 1000 the sums are too long; both tend to sqrt(pi / (2 e)) = 0.7602
  law <- if (tau <= 1000) sprintf("%.4f", c(accept_rate(sigma, sigma^2 / p$c, p$c), accept_rate(sigma, t, sigma^2 / t))) else rep("0.7602 (limit)", 2)
  acceptance <- c(acceptance, sprintf("| %s | %.4f | %s | %s |", format(tau), kept / draws, law[1], law[2]))
}

# The noise for a budget: the zCDP bound used, against the classic Gaussian
# calibration and the analytic one of Balle and Wang (2018) for continuous
# noise (not used: proved for continuous noise only), per unit sensitivity.
analytic <- function(epsilon, delta) {
  f <- function(s) stats::pnorm(1 / (2 * s) - epsilon * s) - exp(epsilon) * stats::pnorm(-1 / (2 * s) - epsilon * s) - delta
  stats::uniroot(f, c(1e-3, 1e4), tol = 1e-12)$root
}
budget <- c("| epsilon | delta | zCDP bound (used) | analytic Gaussian | classic sqrt(2 log(1.25 / delta)) / epsilon |",
            "| --- | --- | --- | --- | --- |")
for (b in list(c(0.1, 1e-6), c(1, 1e-5), c(1, 1e-9), c(4, 1e-5))) {
  budget <- c(budget, sprintf("| %s | %s | %.4f | %.4f | %s |", format(b[1]), format(b[2]),
                              ns$cdp_multiplier(b[1], b[2]), analytic(b[1], b[2]),
                              if (b[1] < 1) sprintf("%.4f", sqrt(2 * log(1.25 / b[2])) / b[1]) else "(needs epsilon < 1)"))
}

before <- if (length(before_arg)) {
  c("The same table from an earlier build, by the same script (`--rates`) on the same machine:", "",
    paste(">", readLines(before_arg)), "")
}
writeLines(c(
  header, "",
  "The secure fit and the two mechanisms, each beside the time it would take only to read the bytes it reads.", "",
  rates, "",
  paste("Lower bound: reading the bytes a call reads, from the same source in the same blocks (for the fit: the seeded fit",
        "and the reading of every secure step's bytes); the rest of the time is the samplers' arithmetic in R."), "",
  before,
  memory, "",
  per_call, "",
  sprintf("Acceptance of the Gaussian sampler's proposals over %s proposals, against the rates of its own proposal and of the paper's, summed long-hand.",
          fmt(draws)),
  "", acceptance, "",
  "Noise standard deviation per unit of sensitivity for one release.", "", budget),
  out)
cat(readLines(out), sep = "\n")
