# How dp_glm()'s defaults were chosen, how they do on public data sets
# beside glm() and two peer packages, and how fast a large fit is.  Needs
# Quorvantis installed, MASS and mlbench for the data, DPpack and PrivateLR
# for the peers' columns and nnet for the multinomial reference (a missing
# peer leaves its column empty).  From the root of the tree:
#   Rscript bench/fit.R              # all parts, writes bench/fit.md (10 to 15 minutes on 12 cores)
#   Rscript bench/fit.R --tiny       # a smoke test of every part in seconds; writes to a temporary file
#   Rscript bench/fit.R --speed      # the timed fit only
#   Rscript bench/fit.R --multiclass # the sets of more than two classes only; replaces their section of bench/fit.md
#   Rscript bench/fit.R --cores=4    # fewer worker processes
#
# Section 1, the defaults.  Settings are scored on two benches.  Simulated:
# logistic, linear and Poisson models with 5 and 20 features uniform on
# [0, 1], at 500, 5000 and 50000 training rows and epsilon 0.3, 1 and 3
# (delta 1e-5), 2 runs each; a cell's score is the excess held-out loss over
# glm()'s fit on the same rows, as a fraction of glm()'s loss, capped at 1.
# Real: the logistic, linear and Poisson data sets of bench/fit-data.R at the
# same budgets, 6 runs each; a cell's score is its held-out loss over the
# best setting's in that cell, less 1, capped at 1 (glm() is no yardstick
# there with noise, and on two sets it separates the classes).  Both benches
# also fit without noise.  The defaults are compared with today's former
# defaults and with settings that change one of them.
#
# Section 2, the public data sets, with the defaults, beside glm(), the former
# defaults and the peers, 10 runs per cell.
#
# Section 3, more than two classes: dp_glm()'s multinomial defaults on three
# public sets beside nnet::multinom(), held-out accuracy and log loss, 10 runs
# per cell; and the schedules the multinomial learning rate was chosen from.
#
# Section 4, the large fit: 1e5 rows and 20 features, logistic, epsilon 1,
# delta 1e-5, the defaults, on one core, against glm() on the same rows.
suppressPackageStartupMessages(library(Quorvantis))
source("bench/fit-data.R")
args <- commandArgs(trailingOnly = TRUE)
tiny <- "--tiny" %in% args
speed_only <- "--speed" %in% args
multiclass_only <- "--multiclass" %in% args
# sections 1 and 2
main_parts <- !speed_only && !multiclass_only
cores_arg <- sub("^--cores=", "", grep("^--cores=", args, value = TRUE))
cores <- if (length(cores_arg)) as.integer(cores_arg) else max(1L, parallel::detectCores() - 1L)
delta <- 1e-5
budgets <- if (tiny) 1 else c(0.3, 1, 3)
has <- function(p) requireNamespace(p, quietly = TRUE)
num <- function(v) ifelse(is.na(v), "", formatC(v, format = "g", digits = 4))
pct <- function(v, ref) ifelse(is.na(v), "", sprintf("%+.1f%%", 100 * (v / ref - 1)))
out <- c(sprintf("Measured %s with Quorvantis %s by `Rscript bench/fit.R%s`.", format(Sys.Date()),
                 as.character(packageVersion("Quorvantis")),
                 paste0(if (tiny) " --tiny" else "", if (multiclass_only) " --multiclass" else "")), "")

## Held-out losses ----------------------------------------------------------

# Per row: log loss, half the squared error, half the Poisson deviance, for
# the linear predictor eta.
loss_of <- function(family, eta, y) {
  mean(switch(family,
    binomial = pmax(eta, 0) + log1p(exp(-abs(eta))) - y * eta,
    gaussian = (y - eta)^2 / 2,
    poisson = exp(eta) - y - ifelse(y > 0, y * (eta - log(y)), 0)))
}
# The area under the ROC curve, ties counted half.
auc_of <- function(eta, y) {
  r <- rank(eta)
  pos <- sum(y == 1)
  (sum(r[y == 1]) - pos * (pos + 1) / 2) / (pos * (length(y) - pos))
}
# A task: the family, formula, model matrices and 0/1 or numeric responses
# of the training and held-out rows.
make_task <- function(family, formula, train, test) {
  terms <- stats::terms(formula, data = train)
  frame <- function(d) stats::model.frame(terms, d)
  x_train <- stats::model.matrix(terms, frame(train))
  x_test <- stats::model.matrix(stats::delete.response(terms), stats::model.frame(stats::delete.response(terms), test))
  response <- function(d) {
    y <- stats::model.response(frame(d))
    if (is.factor(y) && family != "multinomial") as.numeric(as.integer(y) == 2L) else y
  }
  list(family = family, formula = formula, train = train, test = test, x_train = x_train, x_test = x_test,
       y_train = response(train), y_test = response(test), n = nrow(train), p = ncol(x_train))
}
score_coef <- function(task, b) {
  b[is.na(b)] <- 0
  eta <- drop(task$x_test %*% b)
  c(loss = loss_of(task$family, eta, task$y_test),
    auc = if (task$family == "binomial") auc_of(eta, task$y_test) else NA,
    coef_error = if (!is.null(task$truth)) sqrt(mean((b - task$truth)^2)) else NA)
}
glm_score <- function(task) {
  g <- suppressWarnings(stats::glm(task$formula, task$family, task$train))
  score_coef(task, stats::coef(g))
}

## Settings ------------------------------------------------------------------

# A setting fixes the batch rule, the steps, the learning rate and the
# bound; "default" takes the package's own default for that part.
#   batch: "default", or "10% in [64, 256]" (the former rule)
#   epochs: "default", or a number
#   learning_rate: "default", a number, or "c/sqrt(steps)" for a constant c
#   bound_*: "default", or a multiple of sqrt(p) per family
setting <- function(label, batch = "default", epochs = "default", learning_rate = "default",
                    bound_binomial = "default", bound_gaussian = "default", bound_poisson = "default") {
  data.frame(label = label, batch = batch, epochs = epochs, learning_rate = learning_rate,
             bound_binomial = bound_binomial, bound_gaussian = bound_gaussian, bound_poisson = bound_poisson,
             stringsAsFactors = FALSE)
}
former <- setting("former defaults", batch = "10% in [64, 256]", epochs = "10", learning_rate = "0.1",
                  bound_binomial = "0.5", bound_gaussian = "0.1", bound_poisson = "0.5")
defaults <- setting("defaults")
# A bound rule's bound for p coefficients: "rowC" (or "row") for C times
# the typical norm of a centred row, sqrt(1 + (p - 1) / 12), a number for
# that multiple of sqrt(p).
bound_of <- function(rule, p) {
  if (startsWith(rule, "row")) {
    c <- sub("row", "", rule)
    (if (nzchar(c)) as.numeric(c) else 1) * sqrt(1 + (p - 1) / 12)
  } else as.numeric(rule) * sqrt(p)
}
# The explicit arguments of one fit under a setting.
plan <- function(s, family, n, p) {
  q <- if (s$batch == "default") Quorvantis:::default_sample_rate(n) else min(1, min(256, max(64, 0.1 * n)) / n)
  epochs <- if (s$epochs == "default") Quorvantis:::default_epochs(q) else as.numeric(s$epochs)
  steps <- ceiling(round(epochs / q, 9))
  lr <- if (s$learning_rate == "default") {
    Quorvantis:::default_learning_rate(steps)
  } else if (grepl("/sqrt(steps)", s$learning_rate, fixed = TRUE)) {
    min(0.1, as.numeric(sub("/sqrt(steps)", "", s$learning_rate, fixed = TRUE)) / sqrt(steps))
  } else as.numeric(s$learning_rate)
  rule <- s[[paste0("bound_", family)]]
  bound <- if (rule == "default") Quorvantis:::default_bound(p, family) else bound_of(rule, p)
  list(sample_rate = q, steps = steps, learning_rate = lr, max_norm = bound)
}
# Noise multipliers for every (epsilon, steps, rate) in `plans`, computed
# once, in parallel; keyed by "epsilon steps rate".
key_of <- function(eps, pl) sprintf("%g %d %.17g", eps, pl$steps, pl$sample_rate)
noise_table <- function(eps, plans) {
  keys <- unique(data.frame(eps = eps, steps = vapply(plans, `[[`, 0, "steps"),
                            q = vapply(plans, `[[`, 0, "sample_rate"))[eps > 0, ])
  z <- unlist(parallel::mclapply(seq_len(nrow(keys)), function(k) {
    noise_multiplier(keys$eps[k], delta, keys$steps[k], keys$q[k])
  }, mc.cores = cores))
  stats::setNames(z, sprintf("%g %d %.17g", keys$eps, keys$steps, keys$q))
}
# One dp_glm() fit's held-out scores; eps 0 is no noise, and `clip = FALSE`
# no clipping either.
dp_score <- function(task, pl, z, clip = TRUE) {
  fit <- dp_glm(task$formula, task$train, family = task$family, delta = delta, noise_multiplier = z,
                max_norm = if (clip) pl$max_norm else Inf, sample_rate = pl$sample_rate, steps = pl$steps,
                learning_rate = pl$learning_rate, progress = FALSE)
  score_coef(task, stats::coef(fit))
}
# Runs jobs (a data frame with task, setting, eps, runs, clip) in parallel;
# returns their mean loss and AUC.
run_jobs <- function(jobs, tasks, settings) {
  plans <- lapply(seq_len(nrow(jobs)), function(j) {
    t <- tasks[[jobs$task[j]]]
    plan(settings[jobs$setting[j], ], t$family, t$n, t$p)
  })
  z <- noise_table(jobs$eps, plans)
  res <- parallel::mclapply(seq_len(nrow(jobs)), function(j) tryCatch({
    pl <- plans[[j]]
    noise <- if (jobs$eps[j] == 0) 0 else z[[key_of(jobs$eps[j], pl)]]
    set.seed(jobs$seed[j])
    r <- replicate(jobs$runs[j], dp_score(tasks[[jobs$task[j]]], pl, noise, jobs$clip[j]))
    rowMeans(r)
  }, error = function(e) stop(conditionMessage(e), " in job ", j)), mc.cores = cores)
  failed <- vapply(res, inherits, NA, "try-error")
  if (any(failed)) stop(res[[which(failed)[1]]])
  jobs$loss <- vapply(res, `[[`, 0, "loss")
  jobs$auc <- vapply(res, `[[`, 0, "auc")
  jobs$coef_error <- vapply(res, `[[`, 0, "coef_error")
  jobs
}

## The data ------------------------------------------------------------------

# 30% of each public set held out, by a fixed seed.
split_set <- function(s) {
  set.seed(2026)
  held_out <- sample(nrow(s$data), round(0.3 * nrow(s$data)))
  make_task(s$family, s$formula, s$data[-held_out, ], s$data[held_out, ])
}

if (main_parts) {
  sim <- expand.grid(family = c("binomial", "gaussian", "poisson"), n = if (tiny) 500 else c(500, 5000, 50000),
                     d = if (tiny) 5 else c(5, 20), run = if (tiny) 1 else 1:2, stringsAsFactors = FALSE)
  sim_tasks <- lapply(seq_len(nrow(sim)), function(i) simulate(sim$family[i], sim$n[i], sim$d[i], i))
  sim_glm_scores <- vapply(sim_tasks, glm_score, c(loss = 0, auc = 0, coef_error = 0))
  sim_glm <- sim_glm_scores["loss", ]
}
if (!speed_only) {
  real <- NULL
  if (has("MASS") && has("mlbench")) {
    real <- lapply(data_sets(), split_set)
  } else message("MASS or mlbench is not installed: the public data sets are left out")
  uni <- if (main_parts) Filter(function(t) t$family != "multinomial", real)
  if (tiny) uni <- uni[c("Pima", "nlschools", "epil")[c("Pima", "nlschools", "epil") %in% names(uni)]]
  multi <- Filter(function(t) t$family == "multinomial", real)
  uni_glm <- vapply(uni, function(t) glm_score(t)[["loss"]], 0)
}

## Section 1: the defaults against other settings ------------------------------

if (main_parts) {
  settings <- rbind(defaults, former,
    setting("10 epochs", epochs = "10"),
    setting("learning rate 0.1", learning_rate = "0.1"),
    setting("learning rate 0.03", learning_rate = "0.03"),
    setting("learning rate 0.5/sqrt(steps)", learning_rate = "0.5/sqrt(steps)"),
    setting("learning rate 2/sqrt(steps)", learning_rate = "2/sqrt(steps)"),
    setting("at least 1000 steps", epochs = "floor1000"),
    setting("at least 5000 steps", epochs = "floor5000"),
    setting("Poisson bound 0.5 sqrt(p)", bound_poisson = "0.5"),
    setting("Poisson bound 2 sqrt(p)", bound_poisson = "2"),
    setting("logistic bound 0.8 row norm", bound_binomial = "row0.8"),
    setting("logistic bound 1.25 row norm", bound_binomial = "row1.25"),
    setting("logistic bound 0.25 sqrt(p)", bound_binomial = "0.25"),
    setting("logistic bound 0.35 sqrt(p)", bound_binomial = "0.35"),
    setting("logistic bound 0.5 sqrt(p)", bound_binomial = "0.5"),
    setting("logistic bound 1 sqrt(p)", bound_binomial = "1"))
  if (tiny) settings <- settings[1:2, ]
  # "floorK": 10 epochs, or more to make K steps
  plan_base <- plan
  plan <- function(s, family, n, p) {
    if (grepl("^floor", s$epochs)) {
      q <- Quorvantis:::default_sample_rate(n)
      s$epochs <- format(max(10, as.numeric(sub("floor", "", s$epochs)) * q), digits = 17)
    }
    plan_base(s, family, n, p)
  }
  tasks1 <- c(sim_tasks, uni)
  is_sim <- c(rep(TRUE, length(sim_tasks)), rep(FALSE, length(uni)))
  jobs <- expand.grid(setting = seq_len(nrow(settings)), task = seq_along(tasks1), eps = c(0, budgets))
  jobs$runs <- ifelse(is_sim[jobs$task] | jobs$eps == 0, if (tiny) 1 else 2, if (tiny) 1 else 10)
  jobs$clip <- TRUE
  # the same seed for a task and budget under every setting: settings are
  # compared on the same draws
  jobs$seed <- as.integer(factor(paste(jobs$task, jobs$eps)))
  t1 <- system.time(jobs <- run_jobs(jobs, tasks1, settings))[["elapsed"]]
  ref <- c(sim_glm, uni_glm)
  jobs$excess <- jobs$loss / ref[jobs$task] - 1
  capped <- pmin(ifelse(is.finite(jobs$excess), jobs$excess, 1), 1)
  cell <- paste(jobs$task, jobs$eps)
  regret <- pmin(jobs$loss / tapply(jobs$loss, cell, min)[cell] - 1, 1)
  by_setting <- function(v, keep, f = mean) {
    as.vector(tapply(v[keep], factor(jobs$setting[keep], levels = seq_len(nrow(settings))), f))
  }
  sim_noisy <- is_sim[jobs$task] & jobs$eps > 0
  fam <- vapply(tasks1, `[[`, "", "family")[jobs$task]
  r1 <- settings
  r1$mean <- by_setting(capped, sim_noisy)
  r1$median <- by_setting(capped, sim_noisy, stats::median)
  for (f in c("binomial", "gaussian", "poisson")) r1[[f]] <- by_setting(capped, sim_noisy & fam == f)
  r1$sim_free <- by_setting(capped, is_sim[jobs$task] & jobs$eps == 0, max)
  # the coefficients' root mean squared error against the truth, over glm()'s
  coef_ratio <- jobs$coef_error / c(sim_glm_scores["coef_error", ], rep(NA, length(uni)))[jobs$task]
  r1$coef_logistic <- by_setting(coef_ratio, sim_noisy & fam == "binomial")
  r1$coef_logistic_free <- by_setting(coef_ratio, is_sim[jobs$task] & jobs$eps == 0 & fam == "binomial", max)
  r1$real <- by_setting(regret, !is_sim[jobs$task] & jobs$eps > 0)
  for (f in c("binomial", "gaussian", "poisson")) {
    r1[[paste0("real_", f)]] <- by_setting(regret, !is_sim[jobs$task] & jobs$eps > 0 & fam == f)
  }
  r1$real_free <- by_setting(capped > 0.03, !is_sim[jobs$task] & jobs$eps == 0, sum)
  r1$steps_500 <- vapply(seq_len(nrow(settings)), function(s) plan(settings[s, ], "binomial", 500, 6)$steps, 0)
  r1$lr_500 <- vapply(seq_len(nrow(settings)), function(s) plan(settings[s, ], "binomial", 500, 6)$learning_rate, 0)
  r1 <- r1[order(r1$mean), ]
  n_sim <- sum(sim_noisy) / nrow(settings)
  out <- c(out, "## Defaults", "",
    sprintf("Each setting is the defaults with one change, or the former defaults (Adam, learning rate 0.1, 10 epochs,"),
    "batches of 10% of the rows kept within 64 to 256, bound 0.5 sqrt(p), 0.1 sqrt(p) for the linear model).",
    sprintf(paste("Simulated: excess held-out loss over glm()'s, as a fraction of glm()'s loss, capped at 1, over %d cells",
                  "(logistic, linear and Poisson; %s rows; %s features uniform on [0, 1]; %d simulated data sets each;",
                  "epsilon %s at delta 1e-5),"),
            n_sim, paste(unique(sim$n), collapse = ", "), paste(unique(sim$d), collapse = " and "),
            length(unique(sim$run)), paste(budgets, collapse = ", ")),
    "each cell the mean of 2 fits: their mean, median and means per family; \"no noise, max\" is the largest excess of",
    "the same cells fitted without noise (at the setting's bound).",
    sprintf(paste("Public data: the %d logistic, linear and Poisson sets of the next section at the same budgets, 10 runs a",
                  "cell; \"real\" is the mean over cells of the held-out loss over the best setting's in that cell, less 1,",
                  "capped at 1, and its means over the logistic, linear and Poisson sets;"), length(uni)),
    "\"no noise > 3%\" counts the sets whose held-out loss without noise (at the setting's bound) is more than 3% above glm()'s.",
    paste("\"logistic coefficients\": the root mean squared error of the coefficients against the simulation's truth,",
          "over glm()'s, mean over the simulated logistic cells with noise (and the largest without)."),
    "The last two columns: the steps and learning rate of a 500-row fit.",
    "", sprintf("%d settings (%.0f s on %d cores), by the simulated mean:", nrow(settings), t1, cores), "",
    "| setting | mean | median | logistic | linear | Poisson | no noise, max | logistic coefficients | logistic coefficients, no noise, max | real | real logistic | real linear | real Poisson | no noise > 3% | steps (500 rows) | learning rate (500 rows) |",
    "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |",
    sprintf("| %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %.3f | %.3f | %.3f | %.3f | %d | %d | %.3g |", r1$label, r1$mean,
            r1$median, r1$binomial, r1$gaussian, r1$poisson, r1$sim_free, r1$coef_logistic, r1$coef_logistic_free,
            r1$real, r1$real_binomial, r1$real_gaussian, r1$real_poisson, r1$real_free, r1$steps_500, r1$lr_500), "")
  at <- function(label, col) r1[[col]][r1$label == label]
  ats <- function(labels, col) vapply(labels, at, 0, col = col)
  bounds3 <- c("defaults", "logistic bound 0.5 sqrt(p)", "logistic bound 0.35 sqrt(p)")
  rows2 <- c("logistic bound 0.8 row norm", "logistic bound 1.25 row norm")
  if (!tiny) out <- c(out, "How the defaults were chosen. Earlier runs of this script over the optimiser, learning rate, epochs, batch rule",
    "and bound settled Adam, the batch rule and the linear bound, kept here; the former defaults then left",
    sprintf("the public sets far from glm() without noise (%d of %d beyond 3%%), since a small set got few steps (79 at 500 rows).",
            at("former defaults", "real_free"), length(uni)),
    sprintf(paste("More steps at the former learning rate 0.1 converge (no noise, max %.3f) but cost under noise (mean %.3f,",
                  "real %.3f), as expected of Adam, whose steps keep about their size whatever the noise, so that their random",
                  "walk grows as the square root of the steps. A learning rate of 1/sqrt(steps) is to keep that walk the same at",
                  "any number of steps: at least",
                  "2000 steps with it (the defaults) score %.3f on the simulated cells against the former defaults' %.3f, and %.3f",
                  "against %.3f on the public sets (the linear sets alone: %.3f against %.3f); 0.5/sqrt(steps) does better on",
                  "the simulated cells (%.3f) and worse on the public sets (%.3f), 2/sqrt(steps) worse on both (%.3f, %.3f). At",
                  "least 1000 or 5000 steps score about as 2000 do (simulated %.3f and %.3f, public %.3f and %.3f). The Poisson bound sqrt(p) cuts the clipping's bias on the simulated counts",
                  "(no noise, max %.3f against %.3f at 0.5 sqrt(p)) and scores %.3f against %.3f on them with noise; on the two",
                  "small public Poisson sets the two bounds score alike with noise (%.3f and %.3f), and both leave them far",
                  "from glm() without noise (next section): their counts run to the hundreds, which no bound that depends on",
                  "p alone follows."),
            at("learning rate 0.1", "sim_free"), at("learning rate 0.1", "mean"), at("learning rate 0.1", "real"),
            at("defaults", "mean"), at("former defaults", "mean"), at("defaults", "real"), at("former defaults", "real"),
            at("defaults", "real_gaussian"), at("former defaults", "real_gaussian"),
            at("learning rate 0.5/sqrt(steps)", "mean"), at("learning rate 0.5/sqrt(steps)", "real"),
            at("learning rate 2/sqrt(steps)", "mean"), at("learning rate 2/sqrt(steps)", "real"),
            at("at least 1000 steps", "mean"), at("at least 5000 steps", "mean"),
            at("at least 1000 steps", "real"), at("at least 5000 steps", "real"),
            at("defaults", "sim_free"), at("Poisson bound 0.5 sqrt(p)", "sim_free"),
            at("defaults", "poisson"), at("Poisson bound 0.5 sqrt(p)", "poisson"),
            at("defaults", "real_poisson"), at("Poisson bound 0.5 sqrt(p)", "real_poisson")),
    do.call(sprintf, c(list(paste("The logistic bound is the typical norm of a centred row, sqrt(1 + (p - 1) / 12) for features spread",
                  "over [0, 1]. With noise it scores %.3f on the simulated logistic cells and %.3f on the public logistic",
                  "sets, against %.3f and %.3f at the former 0.5 sqrt(p) and %.3f and %.3f at 0.35 sqrt(p); its coefficients'",
                  "error is %.2f times glm()'s on the simulated cells, against %.2f and %.2f (without noise at most %.2f,",
                  "%.2f and %.2f). 0.8 and 1.25 times the row norm score %.3f and %.3f on the simulated cells, %.3f and",
                  "%.3f on the public sets, with coefficient errors %.2f and %.2f.")),
            unname(c(rbind(ats(bounds3, "binomial"), ats(bounds3, "real_binomial")), ats(bounds3, "coef_logistic"),
                     ats(bounds3, "coef_logistic_free"), ats(rows2, "binomial"), ats(rows2, "real_binomial"),
                     ats(rows2, "coef_logistic"))))), "")
}

## Section 2: the public data sets ----------------------------------------------

# The peers, as black boxes on the same rows and bounds: DPpack's objective
# perturbation (logistic: pure epsilon-DP, l2 penalty 0.01; linear: at the
# same delta, penalty 1, as in the worked example), with every feature's
# bounds [0, 1] (and the response's, for the linear model); PrivateLR's
# dplr() (objective perturbation, pure epsilon-DP, its own penalty), whose
# guarantee needs feature vectors in the unit ball, so the features are
# divided by sqrt(d) for d of them (a public number) and the coefficients
# scaled back.  Both count a row replaced as the neighbour relation.
quiet <- function(expr) invisible(utils::capture.output(expr))
peer_score <- function(task, peer, eps) {
  x <- task$x_train[, -1, drop = FALSE]
  d <- ncol(x)
  b <- switch(peer,
    DPpack = {
      model <- if (task$family == "binomial") {
        DPpack::LogisticRegressionDP$new("l2", eps, 0.01, "objective")
      } else DPpack::LinearRegressionDP$new("l2", eps, delta, 1)
      bounds <- if (task$family == "binomial") d else d + 1
      quiet(model$fit(as.data.frame(x), task$y_train, rep(1, bounds), rep(0, bounds), add.bias = TRUE))
      model$coeff
    },
    PrivateLR = {
      frame <- data.frame(x / sqrt(d), y = task$y_train)
      fit <- PrivateLR::dplr(y ~ ., frame, eps = eps)
      fit$par / c(1, rep(sqrt(d), d))
    })
  score_coef(task, drop(b))
}
peers <- c("DPpack", "PrivateLR")[c(has("DPpack"), has("PrivateLR"))]

if (main_parts && length(uni)) {
  runs <- if (tiny) 1 else 10
  two <- rbind(defaults, former)
  jobs <- rbind(
    data.frame(setting = 1, expand.grid(task = seq_along(uni), eps = budgets), runs = runs, clip = TRUE),
    data.frame(setting = 2, expand.grid(task = seq_along(uni), eps = budgets), runs = runs, clip = TRUE),
    data.frame(expand.grid(setting = 1:2, task = seq_along(uni), eps = 0), runs = if (tiny) 1 else 3, clip = TRUE),
    data.frame(setting = 1, expand.grid(task = seq_along(uni), eps = 0), runs = if (tiny) 1 else 3, clip = FALSE))
  jobs$seed <- 1e5 + as.integer(factor(paste(jobs$task, jobs$eps, jobs$clip)))
  t2 <- system.time(jobs <- run_jobs(jobs, uni, two))[["elapsed"]]
  peer_jobs <- expand.grid(task = seq_along(uni), eps = budgets, peer = peers, stringsAsFactors = FALSE)
  fam_u <- vapply(uni, `[[`, "", "family")[peer_jobs$task]
  peer_jobs <- peer_jobs[peer_jobs$peer == "DPpack" & fam_u %in% c("binomial", "gaussian") |
                         peer_jobs$peer == "PrivateLR" & fam_u == "binomial", , drop = FALSE]
  t3 <- system.time(peer_res <- parallel::mclapply(seq_len(nrow(peer_jobs)), function(j) {
    set.seed(2e5 + j)
    rowMeans(replicate(runs, peer_score(uni[[peer_jobs$task[j]]], peer_jobs$peer[j], peer_jobs$eps[j])))
  }, mc.cores = cores))[["elapsed"]]
  peer_jobs$loss <- vapply(peer_res, `[[`, 0, "loss")
  peer_jobs$auc <- vapply(peer_res, `[[`, 0, "auc")
  glm_auc <- vapply(uni, function(t) glm_score(t)[["auc"]], 0)
  cell_value <- function(task, eps, setting, clip = TRUE, what = "loss") {
    v <- jobs[[what]][jobs$task == task & jobs$eps == eps & jobs$setting == setting & jobs$clip == clip]
    if (length(v)) v else NA
  }
  get_peer <- function(task, eps, peer, what = "loss") {
    v <- peer_jobs[[what]][peer_jobs$task == task & peer_jobs$eps == eps & peer_jobs$peer == peer]
    if (length(v)) v else NA
  }
  names_u <- names(uni)
  rows_free <- vapply(seq_along(uni), function(i) {
    sprintf("| %s | %s | %d | %d | %s | %s (%s) | %s (%s) | %s (%s) |", names_u[i], uni[[i]]$family, uni[[i]]$n, uni[[i]]$p,
            num(uni_glm[i]), num(cell_value(i, 0, 1)), pct(cell_value(i, 0, 1), uni_glm[i]),
            num(cell_value(i, 0, 1, FALSE)), pct(cell_value(i, 0, 1, FALSE), uni_glm[i]),
            num(cell_value(i, 0, 2)), pct(cell_value(i, 0, 2), uni_glm[i]))
  }, "")
  rows_noisy <- unlist(lapply(seq_along(uni), function(i) vapply(budgets, function(e) {
    sprintf("| %s | %g | %s | %s | %s | %s | %s |", names_u[i], e, num(uni_glm[i]), num(cell_value(i, e, 1)), num(cell_value(i, e, 2)),
            num(get_peer(i, e, "DPpack")), num(get_peer(i, e, "PrivateLR")))
  }, "")))
  # the sets the defaults leave beyond 3% of glm() without noise
  free <- vapply(seq_along(uni), function(i) cell_value(i, 0, 1), 0) / uni_glm - 1
  unclipped <- vapply(seq_along(uni), function(i) cell_value(i, 0, 1, FALSE), 0) / uni_glm - 1
  missed <- which(free > 0.03)
  missed_note <- if (length(missed)) {
    c(sprintf(paste("Beyond 3%% of glm() without noise: %s (%s); without clipping as well, %s, so there the optimiser",
                    "too stops short of glm()'s fit."),
              paste(names_u[missed], collapse = ", "), paste(sprintf("%+.1f%%", 100 * free[missed]), collapse = ", "),
              paste(sprintf("%+.1f%%", 100 * unclipped[missed]), collapse = ", ")), "")
  } else c("Every set within 3% of glm() without noise.", "")
  # Run long, the missed sets tell the optimiser from the clipping: where
  # the fit goes at 10000 steps (the defaults' rate rule and batches), with
  # the defaults' bound and without clipping.
  if (length(missed)) {
    long_steps <- if (tiny) 4000 else 10000
    long <- expand.grid(run = seq_len(if (tiny) 1 else 3), clip = c(TRUE, FALSE), task = missed)
    long_loss <- unlist(parallel::mclapply(seq_len(nrow(long)), function(j) {
      t <- uni[[long$task[j]]]
      set.seed(6e5 + j)
      fit <- dp_glm(t$formula, t$train, family = t$family, delta = delta, noise_multiplier = 0, steps = long_steps,
                    max_norm = if (!long$clip[j]) Inf, progress = FALSE)
      score_coef(t, stats::coef(fit))[["loss"]]
    }, mc.cores = cores))
    long_cell <- function(i, clip) mean(long_loss[long$task == i & long$clip == clip])
    missed_note <- c(missed_note,
      sprintf(paste("The same sets at %d steps without noise (mean of %d fits, learning rate min(0.1, 1 / sqrt(steps))),",
                    "with the defaults' bound and without clipping:"), long_steps, max(long$run)), "",
      "| data set | glm() | defaults' bound | no clipping |", "| --- | --- | --- | --- |",
      vapply(missed, function(i) {
        sprintf("| %s | %s | %s (%s) | %s (%s) |", names_u[i], num(uni_glm[i]), num(long_cell(i, TRUE)),
                pct(long_cell(i, TRUE), uni_glm[i]), num(long_cell(i, FALSE)), pct(long_cell(i, FALSE), uni_glm[i]))
      }, ""), "",
      {
        free_long <- vapply(missed, long_cell, 0, FALSE) / uni_glm[missed] - 1
        clipped_long <- vapply(missed, long_cell, 0, TRUE) / uni_glm[missed] - 1
        paste(if (all(free_long <= 0.03)) {
                "Without clipping the longer run comes within 3% of glm() on each, so the optimiser needs only steps there;"
              } else sprintf("Without clipping the longer run is still %s above glm() on %s;",
                             paste(sprintf("%.1f%%", 100 * free_long[free_long > 0.03]), collapse = ", "),
                             paste(names_u[missed][free_long > 0.03], collapse = ", ")),
              if (all(clipped_long > 0.03)) {
                "with the bound it stays beyond 3%, the bias of clipping at a bound that does not follow their counts."
              } else if (!any(clipped_long > 0.03)) "and with the bound as well." else {
                sprintf("with the bound it stays beyond 3%% on %s.", paste(names_u[missed][clipped_long > 0.03], collapse = ", "))
              })
      }, "")
  }
  logit <- which(vapply(uni, `[[`, "", "family") == "binomial")
  rows_auc <- unlist(lapply(logit, function(i) vapply(budgets, function(e) {
    sprintf("| %s | %g | %.3f | %.3f | %.3f | %s | %s |", names_u[i], e, glm_auc[i], cell_value(i, e, 1, what = "auc"),
            cell_value(i, e, 2, what = "auc"), num(get_peer(i, e, "DPpack", "auc")), num(get_peer(i, e, "PrivateLR", "auc")))
  }, "")))
  out <- c(out, "## Public data sets", "",
    "The sets and their public bounds are in `bench/fit-data.R`: every feature divided by a bound known without the rows",
    "(a documented range, a unit's natural maximum, or a round bound for what it measures), values beyond it set to it;",
    "a linear model's response too. Rows with a missing value dropped first; 30% held out by a fixed seed, the same",
    sprintf(paste("rows for every method. Held-out loss per row: log loss (logistic), half the squared error on the bounded",
                  "response (linear), half the Poisson deviance. dp_glm() at delta %g (one row added or removed, zero-out);"), delta),
    "the peers pure epsilon-DP, a row replaced (see the comments in `bench/fit.R` for their settings). glm() without",
    "a penalty separates the classes of Sonar and Ionosphere, so its held-out loss there is no target. Insurance enters",
    "its policy holders as a feature, log10(holders) of 4, since dp_glm() takes no offset; glm() gets the same formula.",
    "", sprintf("Without noise (`noise_multiplier = 0`), mean of 3 fits; in brackets, the excess over glm()'s loss (%.0f s, with the table below, on %d cores):", t2, cores), "",
    "| data set | family | training rows | coefficients | glm() | defaults | defaults, no clipping | former defaults |",
    "| --- | --- | --- | --- | --- | --- | --- | --- |", rows_free, "", missed_note,
    sprintf("With noise, mean of %d fits per cell (peers %.0f s):", runs, t3), "",
    "| data set | epsilon | glm() | defaults | former defaults | DPpack | PrivateLR |",
    "| --- | --- | --- | --- | --- | --- | --- |", rows_noisy, "",
    "Held-out AUC of the logistic fits, the same fits:", "",
    "| data set | epsilon | glm() | defaults | former defaults | DPpack | PrivateLR |",
    "| --- | --- | --- | --- | --- | --- | --- |", rows_auc, "")
}

## Section 3: more than two classes ---------------------------------------------

# The target: held-out accuracy within this of nnet::multinom()'s at epsilon 3.
target_gap <- 0.06
if (!speed_only && length(multi)) {
  multinomial_loss <- function(prob, y) -mean(log(pmax(prob[cbind(seq_along(y), as.integer(y))], 1e-300)))
  multi_runs <- if (tiny) 1 else 10
  multi_eps <- c(0, budgets)
  # nnet::multinom()'s held-out accuracy and log loss on a task
  multinom_score <- function(t) {
    if (!has("nnet")) return(c(accuracy = NA, loss = NA))
    set.seed(1)
    m <- nnet::multinom(t$formula, t$train, trace = FALSE, maxit = 2000, MaxNWts = 1e5)
    c(accuracy = mean(stats::predict(m, t$test, type = "class") == t$y_test),
      loss = multinomial_loss(stats::predict(m, t$test, type = "probs"), t$y_test))
  }
  ref_multi <- vapply(multi, multinom_score, c(accuracy = 0, loss = 0))
  # the defaults at every budget, and without noise also without clipping
  multi_jobs <- rbind(expand.grid(run = seq_len(multi_runs), eps = multi_eps, task = seq_along(multi), clip = TRUE),
                      expand.grid(run = seq_len(multi_runs), eps = 0, task = seq_along(multi), clip = FALSE))
  multi_jobs$seed <- 3e5 + seq_len(nrow(multi_jobs))
  t4 <- system.time(multi_res <- parallel::mclapply(seq_len(nrow(multi_jobs)), function(j) {
    t <- multi[[multi_jobs$task[j]]]
    eps <- multi_jobs$eps[j]
    set.seed(multi_jobs$seed[j])
    fit <- dp_glm(t$formula, t$train, family = "multinomial", epsilon = if (eps > 0) eps, delta = delta,
                  noise_multiplier = if (eps == 0) 0, max_norm = if (!multi_jobs$clip[j]) Inf, progress = FALSE)
    c(accuracy = mean(stats::predict(fit, t$test, type = "class") == t$y_test),
      loss = multinomial_loss(stats::predict(fit, t$test, type = "probs"), t$y_test),
      steps = fit$privacy$steps, batch = fit$privacy$sample_rate * t$n, max_norm = fit$privacy$max_norm,
      noise = fit$privacy$noise_multiplier)
  }, mc.cores = cores))[["elapsed"]]
  failed <- vapply(multi_res, inherits, NA, "try-error")
  if (any(failed)) stop(multi_res[[which(failed)[1]]])
  multi_jobs <- cbind(multi_jobs, do.call(rbind, multi_res))
  multi_cell <- function(task, eps, what, clip = TRUE, f = mean) {
    f(multi_jobs[[what]][multi_jobs$task == task & multi_jobs$eps == eps & multi_jobs$clip == clip])
  }
  top <- max(multi_eps)
  gap <- vapply(seq_along(multi), function(i) ref_multi["accuracy", i] - multi_cell(i, top, "accuracy"), 0)
  names_m <- names(multi)
  rows_table <- function(what, digits) {
    f <- function(v) formatC(v, format = "f", digits = digits)
    vapply(seq_along(multi), function(i) {
      t <- multi[[i]]
      paste0(sprintf("| %s | %d | %d | %d | %d | %s | ", names_m[i], t$n, nrow(t$x_test), ncol(t$x_train) - 1,
                     nlevels(t$y_train), f(ref_multi[what, i])),
             paste(f(c(multi_cell(i, 0, what), multi_cell(i, 0, what, FALSE),
                       vapply(budgets, function(e) multi_cell(i, e, what), 0))), collapse = " | "),
             if (what == "accuracy") sprintf(" | %.3f | %.3f | %s", multi_cell(i, top, what, f = stats::sd), gap[i],
                                             if (gap[i] <= target_gap) "yes" else "no"),
             " |")
    }, "")
  }
  head_cols <- paste0("| data set | training rows | held-out rows | features | classes | multinom() | dp_glm(), no noise | ",
                      "dp_glm(), no noise, no clipping | ", paste(sprintf("dp_glm(), epsilon %g", budgets), collapse = " | "))
  rows_setup <- vapply(seq_along(multi), function(i) {
    sprintf("| %s | %d | %.0f | %.3g | %.3g | %s |", names_m[i], multi_cell(i, top, "steps"), multi_cell(i, top, "batch"),
            Quorvantis:::default_rate_rule("multinomial")(multi_cell(i, top, "steps")), multi_cell(i, top, "max_norm"),
            paste(sprintf("%.3g", vapply(budgets, function(e) multi_cell(i, e, "noise"), 0)), collapse = " | "))
  }, "")
  met <- gap <= target_gap
  free_gap <- vapply(seq_along(multi), function(i) ref_multi["accuracy", i] - multi_cell(i, 0, "accuracy"), 0)
  free_gap_unclipped <- vapply(seq_along(multi), function(i) {
    ref_multi["accuracy", i] - multi_cell(i, 0, "accuracy", FALSE)
  }, 0)
  short <- which(!met)
  met_note <- sprintf("Within %g of multinom()'s accuracy at epsilon %g: %s; not: %s.", target_gap, top,
                      if (any(met)) paste(names_m[met], collapse = ", ") else "none",
                      if (length(short)) paste(names_m[short], collapse = ", ") else "none")
  if (length(short)) {
    met_note <- paste(met_note, sprintf(paste("Without noise the defaults are already %s below multinom()'s accuracy there,",
                                              "and %s without clipping as well."),
                                        paste(sprintf("%.3f", free_gap[short]), collapse = ", "),
                                        paste(sprintf("%.3f", free_gap_unclipped[short]), collapse = ", ")))
  }
  multi_out <- c("## More than two classes", "",
    if (multiclass_only) c(out[1], ""),
    sprintf(paste("Vehicle, Satellite and fgl, with the public bounds of `bench/fit-data.R` and the split of the public",
                  "sets above (30%% of the rows held out by a fixed seed). dp_glm(family = \"multinomial\") with its",
                  "defaults, without noise (`noise_multiplier = 0`, also with `max_norm = Inf`) and at epsilon %s,",
                  "delta %g; %d fits per cell, each with its own seed, and their mean; nnet::multinom() (maxit 2000) once",
                  "on the same rows. Accuracy is the share of held-out rows whose class from `predict(type = \"class\")` is",
                  "theirs; log loss the mean over held-out rows of -log of the probability `predict(type = \"probs\")` gives",
                  "their class. The target: dp_glm()'s accuracy at epsilon %g within %g of multinom()'s",
                  "(%.0f s on %d cores)."),
            paste(budgets, collapse = ", "), delta, multi_runs, top, target_gap, t4, cores), "",
    "Held-out accuracy:", "",
    paste0(head_cols, sprintf(" | sd of runs, epsilon %g | multinom() less dp_glm(), epsilon %g | within %g |", top, top, target_gap)),
    paste0("| ", paste(rep("---", 11 + length(budgets)), collapse = " | "), " |"), rows_table("accuracy", 3), "",
    met_note, "",
    "Held-out log loss, the same fits:", "",
    paste0(head_cols, " |"), paste0("| ", paste(rep("---", 8 + length(budgets)), collapse = " | "), " |"),
    rows_table("loss", 4), "",
    paste("The defaults' settings (learning rate min(0.1, 4 / sqrt(steps)), the bound sqrt(1 + (p - 1) / 12), the typical",
          "norm of a centred row, p the model matrix's columns):"), "",
    paste0("| data set | steps | mean batch rows | learning rate | clipping bound | ",
           paste(sprintf("noise multiplier, epsilon %g", budgets), collapse = " | "), " |"),
    paste0("| ", paste(rep("---", 5 + length(budgets)), collapse = " | "), " |"), rows_setup, "")

  # The multinomial schedule: step floors, multiples of dp_sgd()'s learning
  # rate and the bound, each given explicitly, so the table does not move
  # with the defaults; the same seeds for a (set, budget, run) in every row.
  # the rates and floors at the defaults' bound (the typical norm of a
  # centred row), multiples of sqrt(p) at the defaults' rate
  other_bounds <- c(0.1, 0.15, 0.25, 0.35, 0.5, 1)
  rules <- data.frame(floor = c(2000, 2000, 2000, 2000, 2000, 5000, 10000, 10000, rep(2000, length(other_bounds))),
                      c = c(1, 2, 4, 8, 8, 4, 2, 4, rep(4, length(other_bounds))),
                      cap = c(TRUE, TRUE, TRUE, TRUE, FALSE, rep(TRUE, 3 + length(other_bounds))),
                      bound = c(rep("row", 8), other_bounds), stringsAsFactors = FALSE)
  if (tiny) rules <- rules[c(3, 13), ]
  rules$label <- sprintf("at least %d steps, rate %s, bound %s", rules$floor,
                         ifelse(rules$cap, sprintf("min(0.1, %g / sqrt(steps))", rules$c), sprintf("%g / sqrt(steps)", rules$c)),
                         ifelse(rules$bound == "row", "the row norm", paste(rules$bound, "sqrt(p)")))
  # the defaults' row, found from the package's own rules, and the multinomial
  # defaults before
  at_2000 <- ifelse(rules$cap, pmin(0.1, rules$c / sqrt(2000)), rules$c / sqrt(2000))
  rate_is <- function(rate) abs(at_2000 - rate) < 1e-12
  now <- rules$floor == 2000 & rules$bound == "row" & rate_is(Quorvantis:::default_rate_rule("multinomial")(2000)) &
    Quorvantis:::default_bound(4, "multinomial") == sqrt(1 + 3 / 12)
  before <- rules$floor == 2000 & rules$bound == "0.5" & rate_is(Quorvantis:::default_rate_rule("multinomial")(2000))
  rules$label <- paste0(rules$label, ifelse(now, " (the defaults)", ifelse(before, " (the defaults before)", "")))
  rule_jobs <- expand.grid(run = seq_len(multi_runs), eps = multi_eps, task = seq_along(multi), rule = seq_len(nrow(rules)))
  rule_jobs$seed <- 4e5 + rule_jobs$task * 1000 + match(rule_jobs$eps, multi_eps) * 100 + rule_jobs$run
  t5 <- system.time(rule_res <- parallel::mclapply(seq_len(nrow(rule_jobs)), function(j) {
    t <- multi[[rule_jobs$task[j]]]
    r <- rules[rule_jobs$rule[j], ]
    eps <- rule_jobs$eps[j]
    q <- Quorvantis:::default_sample_rate(t$n)
    steps <- ceiling(round(max(10, r$floor * q) / q, 9))
    rate <- r$c / sqrt(steps)
    if (r$cap) rate <- min(0.1, rate)
    set.seed(rule_jobs$seed[j])
    time <- system.time(fit <- dp_glm(t$formula, t$train, family = "multinomial", epsilon = if (eps > 0) eps,
                                      delta = delta, noise_multiplier = if (eps == 0) 0, steps = steps,
                                      learning_rate = rate, max_norm = bound_of(r$bound, t$p), progress = FALSE))
    c(accuracy = mean(stats::predict(fit, t$test, type = "class") == t$y_test),
      loss = multinomial_loss(stats::predict(fit, t$test, type = "probs"), t$y_test), seconds = time[["elapsed"]])
  }, mc.cores = cores))[["elapsed"]]
  failed <- vapply(rule_res, inherits, NA, "try-error")
  if (any(failed)) stop(rule_res[[which(failed)[1]]])
  rule_jobs <- cbind(rule_jobs, do.call(rbind, rule_res))
  rule_mean <- function(k, what, noisy, task = seq_along(multi)) {
    mean(rule_jobs[[what]][rule_jobs$rule == k & (rule_jobs$eps > 0) == noisy & rule_jobs$task %in% task])
  }
  f3 <- function(v) sprintf("%.3f", v)
  rows_rules <- vapply(seq_len(nrow(rules)), function(k) {
    sprintf("| %s | %s | %s | %s | %s | %.2f |", rules$label[k], f3(rule_mean(k, "accuracy", FALSE)),
            f3(rule_mean(k, "loss", FALSE)), f3(rule_mean(k, "accuracy", TRUE)), f3(rule_mean(k, "loss", TRUE)),
            mean(rule_jobs$seconds[rule_jobs$rule == k]))
  }, "")
  rows_rules_sets <- vapply(seq_len(nrow(rules)), function(k) {
    paste0("| ", rules$label[k], " | ",
           paste(c(f3(vapply(seq_along(multi), function(i) rule_mean(k, "accuracy", TRUE, i), 0)),
                   f3(vapply(seq_along(multi), function(i) rule_mean(k, "loss", TRUE, i), 0))), collapse = " | "), " |")
  }, "")
  multi_out <- c(multi_out,
    "### The multinomial schedule", "",
    sprintf(paste("How the defaults above were chosen: dp_glm(family = \"multinomial\") on the same three sets with",
                  "10 epochs but at least 2000, 5000 or 10000 steps, a learning rate of c times dp_sgd()'s",
                  "min(0.1, 1 / sqrt(steps)) (capped at 0.1 or not) and the bound the typical norm of a centred row or",
                  "a multiple of sqrt(p), all given",
                  "explicitly; without noise and at epsilon %s, %d fits per cell with the same seeds in every row. Means",
                  "over the three sets (without noise) and over the three sets and budgets (with noise); multinom()'s",
                  "mean accuracy is %.3f, its mean log loss %.4f. Seconds per fit: the mean elapsed time of one fit, %d",
                  "fits at a time (%.0f s in all)."),
            paste(budgets, collapse = ", "), multi_runs, mean(ref_multi["accuracy", ]), mean(ref_multi["loss", ]),
            cores, t5), "",
    "| schedule | accuracy, no noise | log loss, no noise | accuracy, with noise | log loss, with noise | seconds per fit |",
    "| --- | --- | --- | --- | --- | --- |", rows_rules, "",
    paste("The row norm, sqrt(1 + (p - 1) / 12), is 0.36 sqrt(p) on Vehicle, 0.42 sqrt(p) on fgl and 0.33 sqrt(p) on",
          "Satellite. Smaller multiples of sqrt(p) do better here with noise, but pull the coefficients towards zero, which",
          "accuracy (decided by which class has the largest linear predictor) hides: on the simulated multinomial cells of",
          "`bench/inference-small-bounds.md`, at 0.25 sqrt(p) the coefficients' root mean squared error against the truth",
          "was up to 8 times that at 0.5 sqrt(p) (3 features, 5000 and 20000 rows); `bench/inference.md` has it at the",
          "row norm."), "",
    "With noise, by set (mean over the budgets):", "",
    paste0("| schedule | ", paste(c(sprintf("accuracy, %s", names_m), sprintf("log loss, %s", names_m)), collapse = " | "), " |"),
    paste0("| ", paste(rep("---", 1 + 2 * length(multi)), collapse = " | "), " |"), rows_rules_sets, "")

  # What the public bounds cost: the same sets with every numeric feature
  # scaled by the training rows' own range (held-out rows clamped to it).
  # Not a release, since that range is the data's; it tells the width of
  # the public bounds apart from the optimiser and from the noise.  Then the
  # best of a small grid at the largest budget, picked on the held-out rows
  # (so it flatters both columns alike).
  own_range <- function(t) {
    tr <- t$train
    te <- t$test
    for (v in setdiff(names(tr), all.vars(t$formula)[1])) {
      if (!is.numeric(tr[[v]])) next
      r <- range(tr[[v]])
      if (r[2] == r[1]) next
      tr[[v]] <- (tr[[v]] - r[1]) / (r[2] - r[1])
      te[[v]] <- pmin(pmax((te[[v]] - r[1]) / (r[2] - r[1]), 0), 1)
    }
    make_task("multinomial", t$formula, tr, te)
  }
  tight <- lapply(multi, own_range)
  ref_tight <- vapply(tight, multinom_score, c(accuracy = 0, loss = 0))
  grid <- expand.grid(steps = c(300, 1000, 2000, 5000), bound = c("row", "0.15"), c = c(1, 4), stringsAsFactors = FALSE)
  if (tiny) grid <- grid[c(1, 5), ]
  grid$label <- sprintf("%d steps, rate min(0.1, %g / sqrt(steps)), bound %s", grid$steps, grid$c,
                        ifelse(grid$bound == "row", "the row norm", "0.15 sqrt(p)"))
  # setting 0 is the defaults; scale 1 the public bounds, 2 the own range
  cost_jobs <- rbind(expand.grid(run = seq_len(multi_runs), eps = multi_eps, task = seq_along(multi), setting = 0,
                                 scale = 2),
                     expand.grid(run = seq_len(multi_runs), eps = top, task = seq_along(multi),
                                 setting = seq_len(nrow(grid)), scale = 1:2))
  cost_jobs$seed <- 5e5 + cost_jobs$task * 1000 + match(cost_jobs$eps, multi_eps) * 100 + cost_jobs$run
  t6 <- system.time(cost_res <- parallel::mclapply(seq_len(nrow(cost_jobs)), function(j) {
    k <- cost_jobs$setting[j]
    t <- if (cost_jobs$scale[j] == 2) tight[[cost_jobs$task[j]]] else multi[[cost_jobs$task[j]]]
    eps <- cost_jobs$eps[j]
    args <- list(t$formula, t$train, family = "multinomial", epsilon = if (eps > 0) eps, delta = delta,
                 noise_multiplier = if (eps == 0) 0, progress = FALSE)
    if (k > 0) {
      g <- grid[k, ]
      args <- c(args, list(steps = g$steps, learning_rate = min(0.1, g$c / sqrt(g$steps)),
                           max_norm = bound_of(g$bound, t$p)))
    }
    set.seed(cost_jobs$seed[j])
    fit <- do.call(dp_glm, args)
    c(accuracy = mean(stats::predict(fit, t$test, type = "class") == t$y_test),
      loss = multinomial_loss(stats::predict(fit, t$test, type = "probs"), t$y_test))
  }, mc.cores = cores))[["elapsed"]]
  failed <- vapply(cost_res, inherits, NA, "try-error")
  if (any(failed)) stop(cost_res[[which(failed)[1]]])
  cost_jobs <- cbind(cost_jobs, do.call(rbind, cost_res))
  cost_cell <- function(task, eps, setting, scale, what = "accuracy") {
    mean(cost_jobs[[what]][cost_jobs$task == task & cost_jobs$eps == eps & cost_jobs$setting == setting &
                             cost_jobs$scale == scale])
  }
  f3 <- function(v) sprintf("%.3f", v)
  rows_tight <- vapply(seq_along(multi), function(i) {
    paste0("| ", names_m[i], " | ", paste(c(f3(ref_tight["accuracy", i]), f3(cost_cell(i, 0, 0, 2)),
                                            sprintf("%.4f", ref_tight["loss", i]), sprintf("%.4f", cost_cell(i, 0, 0, 2, "loss")),
                                            f3(vapply(budgets, function(e) cost_cell(i, e, 0, 2), 0)),
                                            f3(ref_tight["accuracy", i] - cost_cell(i, top, 0, 2))), collapse = " | "), " |")
  }, "")
  best_gaps <- matrix(NA, length(multi), 2)
  rows_best <- vapply(seq_along(multi), function(i) {
    cols <- unlist(lapply(1:2, function(s) {
      acc <- vapply(seq_len(nrow(grid)), function(k) cost_cell(i, top, k, s), 0)
      ref <- if (s == 1) ref_multi["accuracy", i] else ref_tight["accuracy", i]
      best_gaps[i, s] <<- ref - max(acc)
      c(f3(max(acc)), grid$label[which.max(acc)], f3(ref - max(acc)))
    }))
    paste0("| ", names_m[i], " | ", paste(cols, collapse = " | "), " |")
  }, "")
  multi_out <- c(multi_out,
    "### What the public bounds cost", "",
    sprintf(paste("A diagnostic, not a release: the same three sets with every numeric feature scaled by the training",
                  "rows' own range, which a private fit may not use, the held-out rows kept within it. It parts the",
                  "width of the public bounds from the optimiser and from the noise. First the defaults (%d fits per",
                  "cell) and multinom() on the rescaled rows; then, at epsilon %g, the best of %d settings (steps, rate",
                  "and bound, given explicitly), picked on the held-out rows, with the public bounds and with the",
                  "rows' own range (%.0f s on %d cores)."),
            multi_runs, top, nrow(grid), t6, cores), "",
    paste0("| data set | multinom() accuracy | dp_glm(), no noise | multinom() log loss | dp_glm() log loss, no noise | ",
           paste(sprintf("dp_glm(), epsilon %g", budgets), collapse = " | "),
           sprintf(" | multinom() less dp_glm(), epsilon %g |", top)),
    paste0("| ", paste(rep("---", 6 + length(budgets)), collapse = " | "), " |"), rows_tight, "",
    sprintf("The best of the %d settings at epsilon %g, accuracy:", nrow(grid), top), "",
    paste("| data set | public bounds | its setting | multinom() less it | the rows' own range | its setting |",
          "multinom() less it (on the same rows) |"),
    "| --- | --- | --- | --- | --- | --- | --- |", rows_best, "",
    paste(sprintf(paste("Scaled by their own range, the rows let the defaults come to multinom()'s accuracy without",
                        "noise (multinom() less dp_glm(): %s on %s), so on the public bounds it is their width, not",
                        "the optimiser, that holds the defaults back there."),
                  paste(f3(ref_tight["accuracy", ] - vapply(seq_along(multi), function(i) cost_cell(i, 0, 0, 2), 0)),
                        collapse = ", "), paste(names_m, collapse = ", ")),
          if (any(best_gaps[, 2] > target_gap)) {
            sprintf(paste("At epsilon %g even the best setting on those rows stays %s below multinom() on %s, beyond the",
                          "target of %g: at these sizes the noise, not the bounds alone, sets the gap."),
                    top, paste(f3(best_gaps[best_gaps[, 2] > target_gap, 2]), collapse = ", "),
                    paste(names_m[best_gaps[, 2] > target_gap], collapse = ", "), target_gap)
          } else sprintf("At epsilon %g the best setting on those rows is within %g of multinom() on every set.",
                         top, target_gap)), "")
  out <- c(out, multi_out)
}

## Section 4: 1e5 x 20 logistic with the defaults, one core ----------------------

if (!multiclass_only) {
  options(Quorvantis.threads = 1)
  set.seed(20)
  n <- if (tiny) 2000 else 1e5
  d <- 20
  x <- matrix(stats::runif(n * d), n, d, dimnames = list(NULL, paste0("x", seq_len(d))))
  beta <- stats::runif(d, -2, 2)
  big <- data.frame(y = stats::rbinom(n, 1, stats::plogis(drop((x - 0.5) %*% beta))), x)
  reference <- stats::coef(stats::glm(y ~ ., binomial, big))
  times <- numeric(if (tiny) 1 else 5)
  gaps <- numeric(length(times))
  for (r in seq_along(times)) {
    # a fresh calibration each time: the session keeps noise multipliers
    rm(list = ls(Quorvantis:::calibration_cache), envir = Quorvantis:::calibration_cache)
    set.seed(r)
    times[r] <- system.time(fit <- dp_glm(y ~ ., big, epsilon = 1, delta = 1e-5, progress = FALSE))[["elapsed"]]
    gaps[r] <- mean(abs(coef(fit) - reference))
  }
  glm_time <- system.time(stats::glm(y ~ ., binomial, big))[["elapsed"]]
  out <- c(out, "## A large fit",
           "",
           sprintf("Logistic, %g rows, 20 features uniform on [0, 1], epsilon 1, delta 1e-5, the defaults", n),
           sprintf("(%d steps, learning rate %.3g, noise multiplier %.3f), one thread; %d runs.", fit$privacy$steps,
                   Quorvantis:::default_learning_rate(fit$privacy$steps), fit$privacy$noise_multiplier, length(times)),
           "",
           "| | median time (s) | max time (s) | mean abs difference from glm()'s coefficients (mean of runs) |",
           "| --- | --- | --- | --- |",
           sprintf("| dp_glm() | %.2f | %.2f | %.3f (max %.3f) |", stats::median(times), max(times), mean(gaps), max(gaps)),
           sprintf("| glm() | %.2f | | |", glm_time))
}
if (multiclass_only) {
  # only this section is new: it replaces its former self in bench/fit.md,
  # just before the large fit, and the rest of the file stays
  file <- if (tiny) tempfile("fit", fileext = ".md") else "bench/fit.md"
  old <- if (file.exists("bench/fit.md")) readLines("bench/fit.md") else character()
  from <- grep("^## More than two classes$|^Held-out log loss of more than two classes", old)[1]
  to <- grep("^## A large fit$", old)[1]
  if (is.na(to)) to <- length(old) + 1L
  if (is.na(from)) from <- to
  if (exists("multi_out")) writeLines(c(old[seq_len(from - 1L)], multi_out, old[seq_along(old) >= to]), file)
  cat(if (exists("multi_out")) multi_out else "No multi-class sets: MASS or mlbench is not installed.", sep = "\n")
} else {
  if (!speed_only) writeLines(out, if (tiny) tempfile("fit", fileext = ".md") else "bench/fit.md")
  cat(out, sep = "\n")
}
