# Which estimator dp_glm() should run by default: DP-SGD (method = "sgd")
# or noisy Newton (method = "newton"), on the point estimate alone
# (inference = FALSE), beside glm() and two peers.  Needs Quorvantis
# installed, MASS and mlbench for the data, DPpack and PrivateLR for the
# peers (a missing peer leaves its column empty).  From the root of the tree:
#   Rscript bench/methods.R            # writes bench/methods.md (3 cores)
#   Rscript bench/methods.R --tiny     # a smoke test in seconds; writes to a temporary file
#   Rscript bench/methods.R --cores=2
#
# 1. Simulated cells, those of bench/fit.R: logistic, linear and Poisson
# models, 5 and 20 features uniform on [0, 1], 500, 5000 and 50000 training
# rows, 2 data sets each, epsilon 0.3, 1, 3 at delta 1e-5 and without
# noise; 2 fits a cell.  A cell's score is the excess held-out loss over
# glm()'s on the same rows, as a fraction of it, capped at 1 (as there).
# 2. The public sets of bench/fit-data.R with bench/fit.R's split, 10 fits
# a cell with noise, 3 without.
# 3. Real designs (bench/realdesigns-data.R): responses simulated from
# glm()'s fit on the real rows, 10 data sets a cell; the excess held-out
# loss on a fresh response on the same rows, and the coefficients' root
# mean squared error against the truth over glm()'s.
# Besides the defaults of both methods, the Newton fit's Poisson bound is
# run under the rules it was chosen from, by setting the package's
# internal constants (newton_poisson_clip, newton_noise_share) in each worker:
# the bound follows a private release, so no `max_norm` can stand in.
# The closing section of bench/methods.md, Reading the tables, is written
# by hand from the figures the script writes.
suppressPackageStartupMessages(library(Quorvantis))
args <- commandArgs(trailingOnly = TRUE)
tiny <- "--tiny" %in% args
cores_arg <- sub("^--cores=", "", grep("^--cores=", args, value = TRUE))
cores <- if (length(cores_arg)) as.integer(cores_arg) else 3L
output <- if (tiny) tempfile(fileext = ".md") else "bench/methods.md"
delta <- 1e-5
budgets <- if (tiny) 1 else c(0.3, 1, 3)
has <- function(p) requireNamespace(p, quietly = TRUE)
source("bench/fit-data.R")
source("bench/realdesigns-data.R")
started <- Sys.time()

## Estimators ----------------------------------------------------------------

# Poisson-bound rules of the Newton fit: the least multiple k of
# sqrt(mu0) s, and the share of the score's sampling sd its noise is held
# to by raising k (0: k alone; see R/glm-newton.R).  "newton" is the
# package as installed.
poisson_rules <- list(
  "newton, k 8 alone (before)" = list(clip = 8, share = 0),
  "newton, k 8, share 0.5" = list(clip = 8, share = 0.5),
  "newton, k 2, share 0.5" = list(clip = 2, share = 0.5),
  "newton, k 1, share 0.5" = list(clip = 1, share = 0.5))
ns <- asNamespace("Quorvantis")
knobs <- c(clip = "newton_poisson_clip", share = "newton_noise_share")
installed_rule <- lapply(knobs, get, envir = ns)
set_rule <- function(rule) {
  for (k in names(knobs)) {
    unlockBinding(knobs[[k]], ns)
    assign(knobs[[k]], rule[[k]], ns)
    lockBinding(knobs[[k]], ns)
  }
}
peers <- c("DPpack", "PrivateLR")[c(has("DPpack"), has("PrivateLR"))]
estimators <- function(family) {
  c("sgd", "newton", if (family == "poisson") names(poisson_rules),
    if (family == "binomial") peers, if (family == "gaussian" && "DPpack" %in% peers) "DPpack")
}

loss_of <- function(family, eta, y) {
  mean(switch(family,
    binomial = pmax(eta, 0) + log1p(exp(-abs(eta))) - y * eta,
    gaussian = (y - eta)^2 / 2,
    poisson = exp(eta) - y - ifelse(y > 0, y * (eta - log(y)), 0)))
}
make_task <- function(family, formula, train, test) {
  terms <- stats::terms(formula, data = train)
  frame <- function(d) stats::model.frame(terms, d)
  x_train <- stats::model.matrix(terms, frame(train))
  x_test <- stats::model.matrix(stats::delete.response(terms), stats::model.frame(stats::delete.response(terms), test))
  response <- function(d) {
    y <- stats::model.response(frame(d))
    if (is.factor(y)) as.numeric(as.integer(y) == 2L) else as.double(y)
  }
  v <- setdiff(all.vars(stats::terms(formula, data = train)), all.vars(formula[[2]]))
  v <- v[vapply(v, function(k) is.numeric(train[[k]]), NA)]
  list(family = family, formula = formula, train = train, test = test, x_train = x_train, x_test = x_test,
       y_train = response(train), y_test = response(test), n = nrow(train), p = ncol(x_train),
       bounds = stats::setNames(rep(list(c(0, 1)), length(v)), v))
}
score_coef <- function(task, b) {
  b[is.na(b)] <- 0
  c(loss = loss_of(task$family, drop(task$x_test %*% b), task$y_test),
    coef_error = if (!is.null(task$truth)) sqrt(mean((b - task$truth)^2)) else NA)
}
quiet <- function(expr) invisible(utils::capture.output(expr))
# The peers as in bench/fit.R: DPpack's objective perturbation (logistic
# pure epsilon-DP, penalty 0.01; linear at the same delta, penalty 1,
# features and response in [0, 1]); PrivateLR's dplr() on the features
# divided by sqrt(d), the coefficients scaled back.
peer_coef <- function(task, peer, eps) {
  x <- task$x_train[, -1, drop = FALSE]
  d <- ncol(x)
  switch(peer,
    DPpack = {
      model <- if (task$family == "binomial") {
        DPpack::LogisticRegressionDP$new("l2", eps, 0.01, "objective")
      } else DPpack::LinearRegressionDP$new("l2", eps, delta, 1)
      k <- if (task$family == "binomial") d else d + 1
      y <- if (task$family == "gaussian") pmin(pmax(task$y_train, 0), 1) else task$y_train
      quiet(model$fit(as.data.frame(x), y, rep(1, k), rep(0, k), add.bias = TRUE))
      drop(model$coeff)
    },
    PrivateLR = {
      fit <- PrivateLR::dplr(y ~ ., data.frame(x / sqrt(d), y = task$y_train), eps = eps)
      fit$par / c(1, rep(sqrt(d), d))
    })
}
# One fit's scores and time; eps 0 is no noise (the peers are left out).
fit_one <- function(task, estimator, eps) {
  if (estimator %in% c("DPpack", "PrivateLR")) {
    if (eps == 0) return(c(loss = NA, coef_error = NA, time = NA))
    time <- system.time(b <- peer_coef(task, estimator, eps))[["elapsed"]]
    return(c(score_coef(task, b), time = time))
  }
  rule <- if (estimator %in% names(poisson_rules)) poisson_rules[[estimator]] else installed_rule
  set_rule(rule)
  method <- if (estimator == "sgd") "sgd" else "newton"
  budget <- if (eps == 0) list(noise_multiplier = 0) else list(epsilon = eps)
  time <- system.time(fit <- do.call(dp_glm, c(list(task$formula, task$train, family = task$family, delta = delta,
                                                      bounds = task$bounds, method = method, progress = FALSE),
                                                 budget)))[["elapsed"]]
  c(score_coef(task, stats::coef(fit)), time = time)
}
glm_scores <- function(task) {
  g <- suppressWarnings(stats::glm(task$formula, task$family, task$train))
  score_coef(task, stats::coef(g))
}
# Runs every (task, estimator, eps) with `runs` fits, in parallel, the same
# seed for a task and budget under every estimator.
run_all <- function(tasks, runs, runs_free, tag) {
  jobs <- do.call(rbind, lapply(seq_along(tasks), function(i) {
    expand.grid(task = i, estimator = estimators(tasks[[i]]$family), eps = c(0, budgets), stringsAsFactors = FALSE)
  }))
  jobs <- jobs[!(jobs$eps == 0 & jobs$estimator %in% c("DPpack", "PrivateLR")), ]
  jobs$seed <- tag + as.integer(factor(paste(jobs$task, jobs$eps)))
  res <- parallel::mclapply(seq_len(nrow(jobs)), function(j) {
    set.seed(jobs$seed[j])
    r <- replicate(if (jobs$eps[j] == 0) runs_free else runs,
                   fit_one(tasks[[jobs$task[j]]], jobs$estimator[j], jobs$eps[j]))
    c(rowMeans(r[c("loss", "coef_error"), , drop = FALSE]), time = stats::median(r["time", ]))
  }, mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(res, inherits, NA, "try-error")
  if (any(failed)) stop(res[[which(failed)[1]]])
  ref <- lapply(tasks, glm_scores)
  jobs$loss <- vapply(res, `[[`, 0, "loss")
  jobs$coef_error <- vapply(res, `[[`, 0, "coef_error")
  jobs$time <- vapply(res, `[[`, 0, "time")
  jobs$glm_loss <- vapply(ref, `[[`, 0, "loss")[jobs$task]
  jobs$glm_coef <- vapply(ref, `[[`, 0, "coef_error")[jobs$task]
  jobs$excess <- pmin(ifelse(is.finite(jobs$loss / jobs$glm_loss), jobs$loss / jobs$glm_loss - 1, 1), 1)
  jobs$family <- vapply(tasks, `[[`, "", "family")[jobs$task]
  jobs$n <- vapply(tasks, `[[`, 0, "n")[jobs$task]
  jobs$p <- vapply(tasks, `[[`, 0, "p")[jobs$task]
  jobs$set <- names(tasks)[jobs$task]
  jobs
}

f3 <- function(v) ifelse(is.na(v), "", formatC(v, format = "f", digits = 3))
num <- function(v) ifelse(is.na(v), "", formatC(v, format = "g", digits = 4))
pct <- function(v) ifelse(is.na(v), "", sprintf("%+.2f%%", 100 * v))
main <- c("sgd", "newton", peers)
# a row per group, a column per estimator: the mean of `what` over the cells
table_by <- function(jobs, group, what, cols, keep = jobs$eps > 0, f = mean, fmt = f3) {
  g <- jobs[keep, ]
  keys <- unique(g[group])
  rows <- vapply(seq_len(nrow(keys)), function(k) {
    sel <- Reduce(`&`, lapply(group, function(v) g[[v]] == keys[[v]][k]))
    vals <- vapply(cols, function(e) if (any(sel & g$estimator == e)) f(g[[what]][sel & g$estimator == e]) else NA, 0)
    paste0("| ", paste(vapply(keys[k, , drop = FALSE], as.character, ""), collapse = " | "), " | ",
           paste(fmt(vals), collapse = " | "), " |")
  }, "")
  c(paste0("| ", paste(c(group, cols), collapse = " | "), " |"),
    paste0("|", strrep(" --- |", length(group) + length(cols))), rows)
}
# per cell (task and eps with noise): does `a` score at most `b`'s excess?
head_to_head <- function(jobs, a, b, keep = jobs$eps > 0) {
  g <- jobs[keep, ]
  cell <- unique(g[c("task", "eps")])
  got <- vapply(seq_len(nrow(cell)), function(k) {
    s <- g$task == cell$task[k] & g$eps == cell$eps[k]
    va <- g$loss[s & g$estimator == a]
    vb <- g$loss[s & g$estimator == b]
    if (length(va) && length(vb)) va <= vb else NA
  }, NA)
  c(wins = sum(got, na.rm = TRUE), cells = sum(!is.na(got)))
}
# where `today` is ahead of every peer that runs there, is `other` too?
ahead_of_peers <- function(jobs, today, other) {
  g <- jobs[jobs$eps > 0 & jobs$family != "poisson", ]
  cell <- unique(g[c("task", "eps")])
  res <- t(vapply(seq_len(nrow(cell)), function(k) {
    s <- g$task == cell$task[k] & g$eps == cell$eps[k]
    best_peer <- min(g$loss[s & g$estimator %in% peers])
    c(today = g$loss[s & g$estimator == today] < best_peer, other = g$loss[s & g$estimator == other] < best_peer)
  }, c(NA, NA)))
  c(today = sum(res[, "today"]), both = sum(res[, "today"] & res[, "other"]), other = sum(res[, "other"]),
    cells = nrow(res))
}

out <- c(sprintf("Measured %s with Quorvantis %s by `Rscript bench/methods.R%s` (%d cores).", format(Sys.Date()),
                 as.character(packageVersion("Quorvantis")), if (tiny) " --tiny" else "", cores), "",
         paste("The question: which estimator should `dp_glm()` run by default, DP-SGD (`method = \"sgd\"`) or",
               "noisy Newton (`method = \"newton\"`)? Point estimates only (`inference = FALSE`), each method at its",
               "defaults, delta 1e-5; `excess` is the held-out loss over glm()'s on the same rows, less 1, capped at 1",
               "(log loss, half squared error, half Poisson deviance per row). DPpack and PrivateLR as in",
               "`bench/fit.R` (pure epsilon-DP, a row replaced; logistic, and DPpack linear)."), "")

## 1. Simulated cells ----------------------------------------------------------

sim <- expand.grid(family = c("binomial", "gaussian", "poisson"), n = if (tiny) 500 else c(500, 5000, 50000),
                   d = if (tiny) 5 else c(5, 20), run = if (tiny) 1 else 1:2, stringsAsFactors = FALSE)
# the seeds of bench/fit.R, so the data sets are its own
sim_tasks <- lapply(seq_len(nrow(sim)), function(i) simulate(sim$family[i], sim$n[i], sim$d[i], i))
names(sim_tasks) <- sprintf("%s n=%d d=%d #%d", sim$family, sim$n, sim$d, sim$run)
t1 <- system.time(sj <- run_all(sim_tasks, if (tiny) 1 else 2, if (tiny) 1 else 2, 0))[["elapsed"]]
sj$coef_ratio <- sj$coef_error / sj$glm_coef
saveRDS(sj, file.path(tempdir(), "methods-sim.rds"))
rules <- names(poisson_rules)
h2h <- head_to_head(sj, "newton", "sgd")
h2h_old <- head_to_head(sj[sj$family == "poisson", ], "newton", rules[1])
peers_sim <- ahead_of_peers(sj, "sgd", "newton")
overall <- function(jobs, e, keep = jobs$eps > 0) {
  s <- keep & jobs$estimator == e
  c(mean = mean(jobs$excess[s]), median = stats::median(jobs$excess[s]))
}
out <- c(out, "## 1. Simulated cells", "",
  sprintf(paste("bench/fit.R's cells and data sets: %d with noise (3 families, %s rows, %s features, %d data sets",
                "each, epsilon %s), 2 fits a cell; and the same without noise (%.0f s)."),
          sum(sj$eps > 0 & sj$estimator == "sgd"), paste(unique(sim$n), collapse = ", "),
          paste(unique(sim$d), collapse = " and "), length(unique(sim$run)), paste(budgets, collapse = ", "), t1), "",
  "Mean excess with noise, by family and rows:", "",
  table_by(sj, c("family", "n"), "excess", main), "",
  "By family and epsilon:", "", table_by(sj, c("family", "eps"), "excess", main), "",
  "All cells with noise:", "",
  "| estimator | mean excess | median excess | cells where newton's loss is at most its own |", "| --- | --- | --- | --- |",
  vapply(main, function(e) {
    o <- overall(sj, e)
    h <- head_to_head(sj, "newton", e)
    sprintf("| %s | %s | %s | %s |", e, f3(o[["mean"]]), f3(o[["median"]]),
            if (e == "newton") "" else sprintf("%d of %d", h[["wins"]], h[["cells"]]))
  }, ""), "",
  sprintf(paste("Where sgd is ahead of both peers (lower held-out loss than the better of them), newton is too in",
                "%d of %d cells (logistic and linear cells with noise: sgd ahead in %d, newton in %d, of %d)."),
          peers_sim[["both"]], peers_sim[["today"]], peers_sim[["today"]], peers_sim[["other"]], peers_sim[["cells"]]),
  "",
  "Coefficients' root mean squared error against the truth, over glm()'s, mean over the cells with noise:", "",
  table_by(sj, c("family", "n"), "coef_ratio", c("sgd", "newton", peers)), "",
  "Without noise, the largest excess over the cells (by family):", "",
  table_by(sj, "family", "excess", c("sgd", "newton"), keep = sj$eps == 0, f = max), "",
  "Poisson cells, the Newton bound's rules (mean excess with noise, by rows; the largest without noise):", "",
  table_by(sj[sj$family == "poisson", ], "n", "excess", c("sgd", rules)), "",
  table_by(sj[sj$family == "poisson", ], "family", "excess", c("sgd", rules), keep = sj$eps[sj$family == "poisson"] == 0,
           f = max), "")
cat(out, sep = "\n")

## 2. Public sets ---------------------------------------------------------------

split_set <- function(s) {
  set.seed(2026)
  held_out <- sample(nrow(s$data), round(0.3 * nrow(s$data)))
  make_task(s$family, s$formula, s$data[-held_out, ], s$data[held_out, ])
}
pub <- lapply(Filter(function(s) s$family != "multinomial", data_sets()), split_set)
if (tiny) pub <- pub[c("Pima", "nlschools", "epil")]
t2 <- system.time(pj <- run_all(pub, if (tiny) 1 else 10, if (tiny) 1 else 3, 1e5))[["elapsed"]]
saveRDS(pj, file.path(tempdir(), "methods-public.rds"))
# glm() separates Sonar and Ionosphere: the best estimator's loss in the cell is the yardstick there
pj$regret <- NA
for (k in unique(paste(pj$task, pj$eps))) {
  s <- paste(pj$task, pj$eps) == k
  pj$regret[s] <- pmin(pj$loss[s] / min(pj$loss[s & pj$estimator %in% main]) - 1, 1)
}
peers_pub <- ahead_of_peers(pj, "sgd", "newton")
free_pub <- pj[pj$eps == 0, ]
out <- c(out, "## 2. Public sets", "",
  sprintf(paste("bench/fit-data.R's logistic, linear and Poisson sets, bench/fit.R's split (30%% held out); %d fits",
                "a cell with noise, %d without (%.0f s). Held-out loss:"), if (tiny) 1 else 10, if (tiny) 1 else 3, t2), "",
  table_by(pj, c("set", "eps"), "loss", main, keep = pj$eps >= 0, fmt = num), "",
  paste("Without noise, against glm()'s (glm() separates the classes of Sonar and Ionosphere, so below it there is",
        "no fault):"), "",
  table_by(pj, "set", "excess", c("sgd", "newton", if (length(pub) > 3) rules[1]), keep = pj$eps == 0, fmt = pct), "",
  "Mean over the budgets of the held-out loss over the better of sgd and newton in the cell, less 1:", "",
  table_by(pj, "family", "regret", c("sgd", "newton")), "",
  sprintf("Where sgd is ahead of both peers, newton is too in %d of %d cells (sgd ahead in %d, newton in %d, of %d).",
          peers_pub[["both"]], peers_pub[["today"]], peers_pub[["today"]], peers_pub[["other"]], peers_pub[["cells"]]),
  "",
  "The Poisson sets under the Newton bound's rules (held-out loss):", "",
  table_by(pj[pj$family == "poisson", ], c("set", "eps"), "loss", c("sgd", rules), keep = pj$family[pj$family == "poisson"] == "poisson",
           fmt = num), "")
cat(tail(out, 40), sep = "\n")

## 3. Real designs, simulated responses ----------------------------------------

family_of <- function(name) switch(name, binomial = binomial(), gaussian = gaussian(), poisson = poisson())
semi_task <- function(set, seed) {
  truth_fit <- stats::glm(set$formula, family_of(set$family), set$data)
  mu <- stats::fitted(truth_fit)
  set.seed(seed)
  draw <- function() {
    y <- switch(set$family, binomial = stats::rbinom(length(mu), 1, mu), poisson = stats::rpois(length(mu), mu),
                gaussian = mu + stats::rnorm(length(mu), sd = sqrt(summary(truth_fit)$dispersion)))
    d <- set$data
    lhs <- all.vars(set$formula[[2]])
    d[[lhs]] <- if (is.factor(d[[lhs]])) factor(y, 0:1, levels(d[[lhs]])) else y
    d
  }
  task <- make_task(set$family, set$formula, draw(), draw())
  task$truth <- stats::coef(truth_fit)
  task
}
real <- c(designs(), validation_designs())
if (tiny) real <- real[c("Pima", "epil")]
reps <- if (tiny) 1 else 10
semi <- unlist(lapply(names(real), function(name) {
  stats::setNames(lapply(seq_len(reps), function(r) semi_task(real[[name]], 5e5 + r)), paste(name, seq_len(reps)))
}), recursive = FALSE)
t3 <- system.time(rj <- run_all(semi, 1, 1, 3e5))[["elapsed"]]
rj$design <- sub(" [0-9]+$", "", rj$set)
rj$coef_ratio <- rj$coef_error / rj$glm_coef
saveRDS(rj, file.path(tempdir(), "methods-real.rds"))
peers_real <- ahead_of_peers(rj, "sgd", "newton")
h2h_real <- head_to_head(rj, "newton", "sgd")
out <- c(out, "## 3. Real designs, simulated responses", "",
  sprintf(paste("bench/realdesigns.R's designs: the real rows' features, responses drawn from glm()'s fit on them",
                "(%d data sets a design, one fit each; the held-out response a fresh draw on the same rows; %.0f s).",
                "Mean excess held-out loss over glm()'s, by design and epsilon:"), reps, t3), "",
  table_by(rj, c("design", "eps"), "excess", main), "",
  "The coefficients' root mean squared error against the truth over glm()'s (mean over the data sets):", "",
  table_by(rj, c("design", "eps"), "coef_ratio", main), "",
  "Without noise, mean excess and coefficients' error over glm()'s:", "",
  table_by(rj, "design", "excess", c("sgd", "newton"), keep = rj$eps == 0, fmt = pct), "",
  table_by(rj, "design", "coef_ratio", c("sgd", "newton"), keep = rj$eps == 0), "",
  sprintf("Data sets with noise where newton's held-out loss is at most sgd's: %d of %d.", h2h_real[["wins"]],
          h2h_real[["cells"]]),
  sprintf("Where sgd is ahead of both peers, newton is too in %d of %d (sgd ahead in %d, newton in %d, of %d).",
          peers_real[["both"]], peers_real[["today"]], peers_real[["today"]], peers_real[["other"]], peers_real[["cells"]]),
  "",
  "The Poisson designs under the Newton bound's rules (mean excess by epsilon, 0 without noise):", "",
  table_by(rj[rj$family == "poisson", ], c("design", "eps"), "excess", c("sgd", rules),
           keep = rj$family[rj$family == "poisson"] == "poisson"), "")

## Time --------------------------------------------------------------------------

all_jobs <- rbind(sj[names(pj)[names(pj) %in% names(sj)]], pj[names(sj)[names(sj) %in% names(pj)]])
out <- c(out, "## Time", "",
  "Median seconds a fit, over the simulated cells with noise, by rows (3 fits at a time):", "",
  table_by(sj, "n", "time", main, f = stats::median), "")
out <- c(out, sprintf("Total %.0f s.", as.numeric(difftime(Sys.time(), started, units = "secs"))))
writeLines(out, output)
cat("written to", output, "\n")
