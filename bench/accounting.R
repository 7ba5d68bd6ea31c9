# Privacy loss distribution accounting: figures against published ones, and
# the time of one call.  Needs Quorvantis and bench installed.  From the root
# of the tree:
#   Rscript bench/accounting.R          # writes bench/accounting.md
#   Rscript bench/accounting.R --tiny   # a quick run, written nowhere
suppressPackageStartupMessages(library(Quorvantis))
tiny <- "--tiny" %in% commandArgs(TRUE)
pld_epsilon <- Quorvantis:::pld_epsilon
front_end <- "accountant" %in% names(formals(privacy_epsilon))

# Published figures are add-or-remove; the PRV interval where one is given.
configs <- list(
  list(label = "TF Privacy MNIST tutorial", sigma = 1.1, q = 256 / 60000, steps = 14063,
       delta = 1e-5, reference = 2.3818, source = "PLD; PRV [2.3715, 2.3918]"),
  list(label = "TF Privacy tests", sigma = 0.7, q = 0.01, steps = 120,
       delta = 1e-5, reference = 2.4612381, source = "PLD"),
  list(label = "Opacus tests", sigma = 1.5, q = 0.04, steps = 2250,
       delta = 1e-5, reference = 6.7773957, source = "PRV"),
  list(label = "TF Privacy statement example", sigma = 1, q = 0.0064, steps = 782,
       delta = 1e-6, reference = 1.199, source = "PLD"),
  list(label = "1e5 steps", sigma = 1, q = 0.001, steps = 1e5,
       delta = 1e-5, reference = NA, source = ""))
if (tiny) configs <- configs[c(2, 5)]

time_of <- function(f) {
  m <- bench::mark(f(), min_iterations = if (tiny) 1 else 5, max_iterations = if (tiny) 2 else 20,
                   check = FALSE, filter_gc = FALSE, time_unit = "s")
  as.numeric(m$median)
}

rows <- lapply(configs, function(cf) {
  eps <- pld_epsilon("gaussian", cf$sigma, cf$steps, cf$q, cf$delta)
  replace <- pld_epsilon("gaussian", cf$sigma, cf$steps, cf$q, cf$delta, "replace_one")
  t_fine <- time_of(function() pld_epsilon("gaussian", cf$sigma, cf$steps, cf$q, cf$delta))
  t_coarse <- time_of(function() pld_epsilon("gaussian", cf$sigma, cf$steps, cf$q, cf$delta,
                                             tolerance = 0.1))
  t_front <- t_search <- NA
  if (front_end) {
    t_front <- time_of(function() privacy_epsilon(cf$sigma, cf$steps, cf$delta, cf$q,
                                                  accountant = "pld"))
    t_search <- time_of(function() noise_multiplier(eps, cf$delta, cf$steps, cf$q,
                                                    accountant = "pld"))
  }
  data.frame(configuration = cf$label, sigma = cf$sigma, q = signif(cf$q, 4), steps = cf$steps,
             delta = cf$delta, reference = cf$reference, source = cf$source,
             pld = eps, difference = eps - cf$reference, replace_one = replace,
             pld_s = t_fine, pld_coarse_s = t_coarse,
             privacy_epsilon_s = t_front, noise_multiplier_s = t_search)
})
r <- do.call(rbind, rows)

fmt <- function(x, digits) ifelse(is.na(x), "", formatC(x, format = "f", digits = digits))
table <- c("| configuration | sigma | q | steps | delta | reference | ours | ours - ref | replace-one | pld_epsilon (s) | at tolerance 0.1 (s) | privacy_epsilon (s) | noise_multiplier (s) |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
           sprintf("| %s | %g | %g | %g | %g | %s %s | %s | %s | %s | %s | %s | %s | %s |",
                   r$configuration, r$sigma, r$q, r$steps, r$delta, fmt(r$reference, 4),
                   ifelse(nzchar(r$source), paste0("(", r$source, ")"), ""),
                   fmt(r$pld, 4), fmt(r$difference, 4), fmt(r$replace_one, 4),
                   fmt(r$pld_s, 3), fmt(r$pld_coarse_s, 3), fmt(r$privacy_epsilon_s, 3),
                   fmt(r$noise_multiplier_s, 3)))
notes <- c(sprintf("Add-or-remove epsilon (the worse of both directions) at tolerance 0.01, measured %s with Quorvantis %s, R %s on %d cores (load average %s at the start); median time of one call by bench::mark.",
                   format(Sys.Date()), packageVersion("Quorvantis"), getRversion(), parallel::detectCores(),
                   tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1], error = function(e) "unknown")),
           if (!front_end) "privacy_epsilon() has no `accountant` yet: only the engine is timed.",
           "replace-one: the dominating pair (1-q) N(0) + q N(1) against (1-q) N(0) + q N(-1), composed.")

# Replace-one against our reviewers' brackets for the exact epsilon.
swap <- list(list(sigma = 1.1, q = 256 / 60000, steps = 14063, low = 4.207, high = 4.236, before = 5.103),
             list(sigma = 4, q = 0.01, steps = 10000, low = 1.988, high = 1.998, before = 2.031),
             list(sigma = 1, q = 0.1, steps = 1, low = 1.789155, high = 1.789155, before = 1.79))
swap_rows <- vapply(swap, function(cf) {
  pld <- privacy_epsilon(cf$sigma, cf$steps, 1e-5, cf$q, neighbours = "replace_one")
  rdp <- privacy_epsilon(cf$sigma, cf$steps, 1e-5, cf$q, neighbours = "replace_one", accountant = "rdp")
  sprintf("| sigma %g, q %.4g, %g steps | %.3f | [%.6g, %.6g] | %.6f | %.4f |", cf$sigma, cf$q, cf$steps,
          cf$before, cf$low, cf$high, pld, rdp)
}, "")
swap_table <- c("## Replace-one on a Poisson sample (delta 1e-5)", "",
                "| configuration | group privacy (before) | exact (reviewers' bracket) | PLD | Rényi |",
                "|---|---|---|---|---|", swap_rows)

# Small delta: our reviewers' figure, monotony in the noise, the noise search.
small <- c(privacy_epsilon(0.7, 1e5, 1e-10, 2e-4), privacy_epsilon(0.705, 1e5, 1e-10, 2e-4))
t_small <- time_of(function() privacy_epsilon(0.7, 1e5, 1e-10, 2e-4))
t_search <- system.time(s_small <- noise_multiplier(2, 1e-10, 1e5, 2e-4))[["elapsed"]]
e_small <- privacy_epsilon(s_small, 1e5, 1e-10, 2e-4)
small_table <- c("## Small delta", "",
                 "| call | result | exact or target | time (s) |", "|---|---|---|---|",
                 sprintf("| privacy_epsilon(0.7, 1e5, 1e-10, 2e-4) | %.4f | [2.0943, 2.0949] (before: 2.973) | %.3f |", small[1], t_small),
                 sprintf("| privacy_epsilon(0.705, 1e5, 1e-10, 2e-4) | %.4f | below the above (before: 3.033) | |", small[2]),
                 sprintf("| noise_multiplier(2, 1e-10, 1e5, 2e-4) | %.5f (its epsilon %.4f) | 2, within 1%% below (before: 77 s, 3%% below) | %.2f |",
                         s_small, e_small, t_search))

# privacy_delta() on the MNIST run
d_mnist <- privacy_delta(1.1, 14063, c(1, 2, 2.3835, 4), 256 / 60000)
t_delta <- time_of(function() privacy_delta(1.1, 14063, 2.3835, 256 / 60000))
delta_table <- c("## privacy_delta()", "",
                 sprintf("MNIST run (sigma 1.1, q 256/60000, 14063 steps): delta at epsilon 1, 2, 2.3835, 4 = %s; one epsilon in %.3f s.",
                         paste(signif(d_mnist, 4), collapse = ", "), t_delta))

# The usual DP-SGD grid: the slowest call of each function.
grid <- expand.grid(sigma = c(0.6, 0.8, 1, 1.5, 2, 4), q = c(1e-3, 256 / 60000, 0.01, 0.05),
                    steps = c(1e3, 1e4, 1e5))
if (tiny) grid <- grid[c(1, 30), ]
t_eps <- mapply(function(s, q, t) system.time(privacy_epsilon(s, t, 1e-5, q))[["elapsed"]],
                grid$sigma, grid$q, grid$steps)
targets <- expand.grid(epsilon = c(1, 2, 4, 8), q = c(1e-3, 256 / 60000, 0.01, 0.05), steps = c(1e3, 1e4, 1e5))
if (tiny) targets <- targets[c(1, 20), ]
t_noise <- mapply(function(e, q, t) system.time(noise_multiplier(e, 1e-5, t, q))[["elapsed"]],
                  targets$epsilon, targets$q, targets$steps)
slowest <- function(times, g) paste(names(g), signif(unlist(g[which.max(times), ]), 3), sep = " = ", collapse = ", ")
grid_table <- c("## The usual DP-SGD grid (delta 1e-5)", "",
                "| call | calls | median (s) | slowest (s), at |", "|---|---|---|---|",
                sprintf("| privacy_epsilon(): sigma 0.6 to 4, q 1e-3 to 0.05, 1e3 to 1e5 steps | %d | %.3f | %.3f (%s) |",
                        length(t_eps), stats::median(t_eps), max(t_eps), slowest(t_eps, grid)),
                sprintf("| noise_multiplier(): epsilon 1 to 8, q 1e-3 to 0.05, 1e3 to 1e5 steps | %d | %.3f | %.3f (%s) |",
                        length(t_noise), stats::median(t_noise), max(t_noise), slowest(t_noise, targets)))

# Huge step counts: the PLD grid is capped, so every call ends in bounded
# time and memory.  The slowest call and the most memory R held, over a
# grid of settings up to 1e15 steps.
peak <- function(f) {
  invisible(gc(reset = TRUE))
  t <- system.time(v <- f())[["elapsed"]]
  g <- gc()
  c(value = v, seconds = t, mb = sum(g[, ncol(g)]))
}
huge <- expand.grid(steps = if (tiny) 1e13 else c(1e8, 1e10, 1e11, 1e12, 1e15),
                    sigma = if (tiny) 1 else c(0.5, 1, 10, 1e3, 1e5),
                    q = if (tiny) 0.01 else c(1e-4, 0.01, 0.5), delta = c(1e-5, 1e-12))
by_eps <- t(mapply(function(steps, sigma, q, delta) {
  peak(function() privacy_epsilon(sigma, steps, delta, q))
}, huge$steps, huge$sigma, huge$q, huge$delta))
search <- expand.grid(steps = if (tiny) 1e13 else c(1e10, 1e12, 1e15), q = if (tiny) 0.01 else c(1e-4, 0.01, 0.5),
                      epsilon = if (tiny) 1 else c(1, 10))
by_noise <- t(mapply(function(steps, q, epsilon) {
  peak(function() noise_multiplier(epsilon, 1e-5, steps, q))
}, search$steps, search$q, search$epsilon))
worst <- function(m, grid, what) {
  i <- which.max(m[, "seconds"])
  sprintf("| %s | %d | %.2f (%s) | %.0f |", what, nrow(m), m[i, "seconds"],
          paste(names(grid), signif(unlist(grid[i, ]), 3), sep = " = ", collapse = ", "), max(m[, "mb"]))
}
limits <- c("## Huge step counts",
            "",
            "Settings: steps 1e8 to 1e15, noise 0.5 to 1e5, q 1e-4 to 0.5, delta 1e-5 and 1e-12 (privacy_epsilon); steps 1e10 to 1e15, q 1e-4 to 0.5, epsilon 1 and 10, delta 1e-5 (noise_multiplier). Memory: the most R held during the call (gc).",
            "",
            "| call | calls | slowest (s), at | most memory (MB) |",
            "|---|---|---|---|",
            worst(by_eps, huge, "privacy_epsilon()"),
            worst(by_noise, search, "noise_multiplier()"))
out <- c("# Privacy loss distribution accounting", "", notes, "", table, "", swap_table, "", small_table, "",
         delta_table, "", grid_table, "", limits)
if (!tiny) writeLines(out, "bench/accounting.md")
cat(out, sep = "\n")
