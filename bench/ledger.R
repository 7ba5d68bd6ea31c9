# The ledger's figures: composition against the targets, the time of a
# refusal and of a file-backed charge.  Run from the package root with the
# package installed:  Rscript bench/ledger.R  (writes bench/ledger.md).
library(Quorvantis)
charge <- Quorvantis:::charge_ledger
delta <- 1e-6
f <- function(x, d = 3) formatC(x, format = "f", digits = d)

# 100 Gaussian releases of sensitivity 1, total rho = 0.5 (mu = 1)
gauss <- dp_ledger(10, delta, composition = "gaussian")
for (i in 1:100) gaussian_mechanism(0, 1, noise_multiplier = 10, ledger = gauss)
rho <- 0.5
zcdp <- rho + 2 * sqrt(rho * log(1 / delta))

# the mixed session: dp_glm() at noise 1 on 20000 rows, 1000 steps at its
# default rate, and ten Laplace releases at epsilon 0.1
set.seed(1)
rows <- data.frame(x = runif(20000), y = rbinom(20000, 1, 0.5))
session <- function(book) {
  fit <- dp_glm(y ~ x, rows, delta = delta, noise_multiplier = 1, steps = 1000, bounds = list(x = c(0, 1)),
                ledger = book)
  for (i in 1:10) invisible(laplace_mechanism(1, 1, 0.1, ledger = book))
  fit$privacy$sample_rate
}
# The Rényi filter's orders come from the budget: the mixed ledgers get 3.5,
# which the session nearly spends (3.40 by Rényi, non-adaptive)
budget <- 3.5
adaptive <- dp_ledger(budget, delta)
q <- session(adaptive)
one_order <- dp_ledger(budget, delta, orders = 7)
invisible(session(one_order))
# the session's epsilon, or where the release refused would have taken it
session_spent <- function(book) {
  tryCatch({
    invisible(session(book))
    f(summary(book)$spent)
  }, error = function(e) {
    sprintf("refused: `%s` would take it to %s", sub(".*and `([^`]*)` would.*", "\\1", conditionMessage(e)),
            sub(".*would take it to ([0-9.]+).*", "\\1", conditionMessage(e)))
  })
}
# one order up, the sampled Gaussian's divergence has climbed
order_8_spent <- session_spent(dp_ledger(budget, delta, orders = 8))
# the orders before: 13, sharing delta equally
old_orders <- c(2, 3, 4, 5, 6, 7, 8, 10, 12, 16, 24, 32, 64)
thirteen_spent <- session_spent(dp_ledger(budget, delta, orders = old_orders))
planned <- dp_ledger(10, delta, composition = "planned")
plan_release(planned, "gaussian", 1, sample_rate = q, steps = 1000, label = "dp_glm")
plan_release(planned, "laplace", 10, steps = 10, label = "ten Laplace")
# the ten are declared as one release of ten steps: make them one call
fit <- dp_glm(y ~ x, rows, delta = delta, noise_multiplier = 1, steps = 1000, bounds = list(x = c(0, 1)),
              ledger = planned)
invisible(laplace_mechanism(rep(1, 10), 1, 0.1, ledger = planned))
# the same session and five quantiles, each one pure release at 0.1
with_quantiles <- dp_ledger(4, delta)
invisible(session(with_quantiles))
for (p in c(0.1, 0.25, 0.5, 0.75, 0.9)) invisible(dp_quantile(rows$x, p, c(0, 1), epsilon = 0.1, ledger = with_quantiles))
# and planned: each release declared as it will be made
planned_quantiles <- dp_ledger(10, delta, composition = "planned")
plan_release(planned_quantiles, "gaussian", 1, sample_rate = q, steps = 1000, label = "dp_glm")
for (i in 1:10) plan_release(planned_quantiles, "laplace", 10, label = "Laplace")
for (i in 1:5) plan_release(planned_quantiles, "pure", epsilon = 0.1, label = "quantile")
invisible(session(planned_quantiles))
for (p in c(0.1, 0.25, 0.5, 0.75, 0.9)) invisible(dp_quantile(rows$x, p, c(0, 1), epsilon = 0.1, ledger = planned_quantiles))
phases <- list(c(1, 10), c(1000, 10), delta, c(q, 1), c("gaussian", "laplace"))
rdp <- do.call(privacy_epsilon, c(phases, list(accountant = "rdp")))
pld <- do.call(privacy_epsilon, phases)
rdp_gauss <- privacy_epsilon(c(10, 10), c(100, 10), delta, mechanism = c("gaussian", "laplace"), accountant = "rdp")
rdp_laplace <- privacy_epsilon(10, 30, delta, mechanism = "laplace", accountant = "rdp")
basic <- privacy_epsilon(1, 1000, delta, q) + 10 * 0.1

# the same sessions at other budgets, the default orders against the 13:
# the dp_glm fit charged as dp_glm() charges it (its public settings)
glm_run <- list(label = "dp_glm", mechanism = "gaussian", noise_multiplier = 1, sample_rate = q, steps = 1000,
                neighbours = "add_remove")
laplace <- function(n) list(label = "Laplace", mechanism = "laplace", noise_multiplier = 10, steps = n,
                            neighbours = "add_remove")
gauss100 <- list(label = "Gaussian", mechanism = "gaussian", noise_multiplier = 10, steps = 100,
                 neighbours = "add_remove")
sessions <- list("mixed session" = list(glm_run, laplace(10)),
                 "100 Gaussian at z = 10 and 10 Laplace at 0.1" = list(gauss100, laplace(10)),
                 "30 Laplace at 0.1" = list(laplace(30)))
by_budget <- function(b, releases, orders = NULL) {
  book <- dp_ledger(b, delta, orders = orders)
  taken <- tryCatch({
    for (r in releases) charge(book, r)
    TRUE
  }, error = function(e) FALSE)
  if (taken) f(summary(book)$spent) else "refused"
}
budgets <- c(3.5, 4, 5, 6, 10)
order_of <- function(b) {
  s <- dp_ledger(b, delta)$env$state
  s$orders[which.max(s$order_delta)]
}
# what a ledger takes: the most steps or releases of one kind (with the ten
# Laplace releases), against non-adaptive Rényi accounting of the same
# (best order after the fact: a reference, not valid adaptively)
largest <- function(fits) {
  lo <- 0
  hi <- 1
  while (fits(hi)) {
    lo <- hi
    hi <- 2 * hi
  }
  while (hi - lo > 1) {
    mid <- (lo + hi) %/% 2
    if (fits(mid)) lo <- mid else hi <- mid
  }
  lo
}
kinds <- list(
  "dp_glm steps (z = 1, q = 0.0128), with 10 Laplace at 0.1" = list(
    releases = function(n) list(modifyList(glm_run, list(steps = n)), laplace(10)),
    phases = function(n) list(c(1, 10), c(n, 10), delta, c(q, 1), c("gaussian", "laplace"))),
  "Gaussian releases at z = 10, with 10 Laplace at 0.1" = list(
    releases = function(n) list(modifyList(gauss100, list(steps = n)), laplace(10)),
    phases = function(n) list(c(10, 10), c(n, 10), delta, c(1, 1), c("gaussian", "laplace"))),
  "Laplace releases at 0.1" = list(
    releases = function(n) list(laplace(n)),
    phases = function(n) list(10, n, delta, 1, "laplace")))
takes <- function(b, releases, orders = NULL) {
  book <- dp_ledger(b, delta, orders = orders)
  tryCatch({
    for (r in releases) charge(book, r)
    TRUE
  }, error = function(e) FALSE)
}
capacity_rows <- unlist(lapply(names(kinds), function(name) {
  k <- kinds[[name]]
  row <- function(what, fits) {
    sprintf("| %s | %s | %s |", if (what == "default") name else "", what,
            paste(vapply(budgets, function(b) format(largest(function(n) fits(b, n))), ""), collapse = " | "))
  }
  c(row("default", function(b, n) takes(b, k$releases(n))),
    row("13 orders", function(b, n) takes(b, k$releases(n), old_orders)),
    row("non-adaptive", function(b, n) do.call(privacy_epsilon, c(k$phases(n), list(accountant = "rdp"))) <= b))
}))
budget_rows <- unlist(lapply(names(sessions), function(name) {
  c(sprintf("| %s | default | %s |", name,
            paste(vapply(budgets, by_budget, "", releases = sessions[[name]]), collapse = " | ")),
    sprintf("| | 13 orders | %s |",
            paste(vapply(budgets, by_budget, "", releases = sessions[[name]], orders = old_orders), collapse = " | ")))
}))

# a refusal: the promise records whether x was read
full <- dp_ledger(1, delta, orders = 8)
invisible(laplace_mechanism(1, 1, 0.5, ledger = full))
read <- FALSE
delayedAssign("secret", {
  read <- TRUE
  1
})
k <- 2000
refuse <- function() tryCatch(laplace_mechanism(secret, 1, 1, ledger = full), error = function(e) NULL)
invisible(refuse())
t_refuse <- system.time(for (i in seq_len(k)) refuse())[["elapsed"]] / k
gfull <- dp_ledger(4.9, delta, composition = "gaussian")
for (i in 1:100) gaussian_mechanism(0, 1, noise_multiplier = 10, ledger = gfull)
refuse_g <- function() tryCatch(gaussian_mechanism(secret, 1, noise_multiplier = 1, ledger = gfull),
                                error = function(e) NULL)
t_refuse_g <- system.time(for (i in seq_len(k)) refuse_g())[["elapsed"]] / k

# a file-backed charge against one in memory (each with 100 charges on it)
path <- tempfile(fileext = ".rds")
on_file <- dp_ledger(1e6, delta, orders = 8, file = path)
in_memory <- dp_ledger(1e6, delta, orders = 8)
release <- list(label = "x", mechanism = "gaussian", noise_multiplier = 50, neighbours = "add_remove")
for (i in 1:100) {
  charge(on_file, release)
  charge(in_memory, release)
}
m <- 200
t_file <- system.time(for (i in seq_len(m)) charge(on_file, release))[["elapsed"]] / m
t_memory <- system.time(for (i in seq_len(m)) charge(in_memory, release))[["elapsed"]] / m

ms <- function(s) sprintf("%.3f ms", 1000 * s)
lines <- c(
  "# The ledger's figures",
  "",
  sprintf("`Rscript bench/ledger.R`, %s, R %s, %s.", format(Sys.Date()), getRversion(), R.version$platform),
  "",
  "| Setting | Target | Measured |",
  "|:--|--:|--:|",
  sprintf("| 100 Gaussian releases, mu = 1, delta 1e-6: Gaussian DP filter | 4.887 (within 0.01) | %s |", f(summary(gauss)$spent)),
  sprintf("| the same by the zCDP conversion | 5.757 | %s |", f(zcdp)),
  sprintf("| mixed session (dp_glm, q = %s, 1000 steps; 10 Laplace at 0.1): basic composition | 3.76 | %s |", format(q), f(basic, 2)),
  sprintf("| the accountant on the phases, Rényi | 3.40 | %s |", f(rdp)),
  sprintf("| the accountant on the phases, PLD | 3.09 | %s |", f(pld)),
  sprintf("| adaptive ledger of budget %s, Rényi filter at the default orders (order %s, 99.5%% of delta) | at most 3.40 | %s |",
          format(budget), format(order_of(budget)), f(summary(adaptive)$spent)),
  sprintf("| the same, at order 7 alone | at most 3.40 | %s |", f(summary(one_order)$spent)),
  sprintf("| the same, at order 8 alone | | %s |", order_8_spent),
  sprintf("| the same, at the 13 orders of before, delta split equally | | %s |", thirteen_spent),
  sprintf("| planned ledger (PLD) | 3.09 (within 0.01) | %s |", f(summary(planned)$spent)),
  sprintf("| the session and 5 quantiles at 0.1 each: basic composition | | %s |", f(basic + 0.5, 2)),
  sprintf("| the same, adaptive ledger of budget 4 at the default orders | | %s |", f(summary(with_quantiles)$spent)),
  sprintf("| the session and 5 quantiles, planned (PLD; each quantile as randomised response at 0.1) | | %s |",
          f(summary(planned_quantiles)$spent)),
  sprintf("| a refusal, Rényi ledger (x read: %s) | under 1 ms | %s |", read, ms(t_refuse)),
  sprintf("| a refusal, Gaussian DP ledger of 100 releases (x read: %s) | under 1 ms | %s |", read, ms(t_refuse_g)),
  sprintf("| a charge on a file (100 charges on it) less one in memory | under 5 ms | %s (%s against %s) |",
          ms(t_file - t_memory), ms(t_file), ms(t_memory)),
  "",
  sprintf("Refusal times are the mean over %d calls, charges over %d, each with the error caught.", k, m),
  "",
  "## The Rényi filter's epsilon by budget",
  "",
  paste("The default orders are fixed from the budget, so the same releases are reported at a different",
        "epsilon by ledgers of different budgets (\"refused\": past that budget). \"13 orders\": the",
        "orders of before, 2 to 64 with delta split equally. The dp_glm() fit is charged as dp_glm()",
        "charges it. Non-adaptive Rényi accounting of the same releases, best order after the fact:",
        sprintf("mixed %s, Gaussian and Laplace %s, Laplace %s.", f(rdp), f(rdp_gauss), f(rdp_laplace))),
  "",
  sprintf("| Session | Orders | %s |", paste(sprintf("budget %s", format(budgets)), collapse = " | ")),
  sprintf("|:--|:--|%s", strrep("--:|", length(budgets))),
  sprintf("| (the default's main order) | | %s |", paste(vapply(budgets, function(b) format(order_of(b)), ""), collapse = " | ")),
  budget_rows,
  "",
  "## What a ledger takes, by budget",
  "",
  paste("The most steps or releases of one kind a ledger takes (the ten Laplace releases charged too),",
        "against the most that non-adaptive Rényi accounting allows at its best order, chosen after the",
        "fact (a reference: not valid when releases are chosen adaptively)."),
  "",
  sprintf("| Releases | Orders | %s |", paste(sprintf("budget %s", format(budgets)), collapse = " | ")),
  sprintf("|:--|:--|%s", strrep("--:|", length(budgets))),
  capacity_rows)
writeLines(lines, "bench/ledger.md")
cat(lines, sep = "\n")
