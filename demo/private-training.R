# Differentially private regression with Quorvantis: dp_glm() beside the
# non-private fit and a peer package, on two public data sets.
#
# dp_glm() fits by DP-SGD: Poisson-sampled batches, per-example gradients
# clipped to a bound, Gaussian noise on their sum, the steps
# accounted by privacy loss distributions.  Two data sets are neighbours when one has one
# row more than the other.  The number of training rows and the features'
# ranges are treated as public: features are divided by bounds known from
# what they measure, never by the data's own range.  Held-out rows only
# measure the fits.

## ---- data ----
library(Quorvantis)
# Biopsies: nine cytological scores from 1 to 10 (public bound 10), benign
# or malignant.
data(biopsy, package = "MASS")
cells <- na.omit(biopsy)[-1]
scores <- paste0("V", 1:9)
cells[scores] <- cells[scores] / 10
# Dutch pupils' language scores: the score, verbal IQ, class size and
# socio-economic status divided by round bounds taken as public (60, 20, 40
# and 50), values beyond a bound set to it; whether the class mixes grades
# is a factor, whose levels are public.
data(nlschools, package = "MASS")
bounds <- c(lang = 60, IQ = 20, GS = 40, SES = 50)
pupils <- nlschools[c(names(bounds), "COMB")]
for (v in names(bounds)) pupils[[v]] <- pmin(pmax(pupils[[v]] / bounds[[v]], 0), 1)
# 30% of each held out
set.seed(2026)
split <- function(data) {
  held_out <- sample(nrow(data), round(0.3 * nrow(data)))
  list(train = data[-held_out, ], test = data[held_out, ])
}
cells <- split(cells)
pupils <- split(pupils)
c(biopsy = nrow(cells$train), nlschools = nrow(pupils$train))

## ---- fit ----
set.seed(1)
fit <- dp_glm(class ~ ., data = cells$train, family = binomial(), epsilon = 1, delta = 1e-5)
summary(fit)
accuracy <- function(p, test) mean((p > 0) == (test$class == "malignant"))
accuracy(predict(fit, cells$test), cells$test)
# on the original scale of the score
rmse <- function(p, test) 60 * sqrt(mean((p - test$lang)^2))

## ---- budgets ----
budgets <- c(0.1, 0.3, 1, 3, 10)
delta <- 1e-5
runs <- 50
set.seed(1)
ours <- list(
  accuracy = sapply(budgets, function(eps) replicate(runs, {
    f <- dp_glm(class ~ ., cells$train, family = binomial(), epsilon = eps, delta = delta)
    accuracy(predict(f, cells$test), cells$test)
  })),
  rmse = sapply(budgets, function(eps) replicate(runs, {
    f <- dp_glm(lang ~ ., pupils$train, family = gaussian(), epsilon = eps, delta = delta)
    rmse(predict(f, pupils$test), pupils$test)
  })))
non_private <- c(
  accuracy = accuracy(predict(glm(class ~ ., binomial, cells$train), cells$test), cells$test),
  rmse = rmse(predict(lm(lang ~ ., pupils$train), pupils$test), pupils$test))

# The peer: DPpack's private logistic regression (objective perturbation,
# pure epsilon-DP, l2 penalty 0.01, the best of three tried on this split)
# and linear regression (objective perturbation at the same delta; its
# penalty made no difference among 0.01, 0.1 and 1), as black boxes on the
# same rows and bounds.  It takes numeric columns only.
peer <- if (requireNamespace("DPpack", quietly = TRUE)) {
  quiet <- function(expr) invisible(utils::capture.output(expr))
  features <- function(formula, data) as.data.frame(stats::model.matrix(formula, data)[, -1, drop = FALSE])
  p_cells <- ncol(cells$train) - 1
  x_pupils <- lapply(pupils, function(d) features(lang ~ ., d))
  p_pupils <- ncol(x_pupils$train)
  list(
    accuracy = sapply(budgets, function(eps) replicate(runs, {
      model <- DPpack::LogisticRegressionDP$new("l2", eps, 0.01, "objective")
      quiet(model$fit(features(class ~ ., cells$train), as.numeric(cells$train$class == "malignant"),
                      rep(1, p_cells), rep(0, p_cells), add.bias = TRUE))
      mean(model$predict(features(class ~ ., cells$test), add.bias = TRUE) == (cells$test$class == "malignant"))
    })),
    rmse = sapply(budgets, function(eps) replicate(runs, {
      model <- DPpack::LinearRegressionDP$new("l2", eps, delta, 1)
      quiet(model$fit(x_pupils$train, pupils$train$lang, rep(1, p_pupils + 1), rep(0, p_pupils + 1),
                      add.bias = TRUE))
      rmse(model$predict(x_pupils$test, add.bias = TRUE), pupils$test)
    })))
} else {
  message("DPpack is not installed: its rows are left out")
  NULL
}

# Mean held-out accuracy (biopsy) and RMSE in score points (nlschools).
results <- data.frame(epsilon = budgets, accuracy = colMeans(ours$accuracy),
                      rmse = colMeans(ours$rmse))
if (!is.null(peer)) {
  results$DPpack_accuracy <- colMeans(peer$accuracy)
  results$DPpack_rmse <- colMeans(peer$rmse)
}
print(results, digits = 3, row.names = FALSE)
cat(sprintf("dp_glm() with its defaults at delta = %g, mean of %d runs%s.\n",
            delta, runs,
            if (is.null(peer)) "" else "; DPpack: logistic pure epsilon-DP, linear at the same delta"))
cat(sprintf("non-private: glm() accuracy %.3f, lm() RMSE %.2f\n",
            non_private[["accuracy"]], non_private[["rmse"]]))

## ---- plot ----
old <- graphics::par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
show <- function(key, ylab, main, where, baseline) {
  series <- list(ours[[key]], if (!is.null(peer)) peer[[key]])
  shown <- !vapply(series, is.null, NA)
  cols <- c("darkgreen", "purple")[shown]
  values <- lapply(series[shown], colMeans)
  plot(range(budgets), range(unlist(values), non_private[[key]]), log = "x", type = "n",
       xlab = expression("privacy budget " * epsilon), ylab = ylab, main = main)
  for (k in seq_along(values)) lines(budgets, values[[k]], type = "b", pch = 19, col = cols[k], lwd = 2)
  abline(h = non_private[[key]], lty = 2)
  legend(where, c(c("dp_glm()", "DPpack")[shown], baseline), col = c(cols, "black"),
         lty = c(rep(1, sum(shown)), 2), pch = c(rep(19, sum(shown)), NA), bty = "n")
}
show("accuracy", "mean held-out accuracy", "Logistic, biopsy", "bottomright", "glm()")
show("rmse", "mean held-out RMSE (score points)", "Linear, nlschools", "topright", "lm()")
graphics::par(old)
