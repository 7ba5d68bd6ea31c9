# Differentially private logistic regression with Quorvantis: four ways to
# spend the same budget, and a peer package as a black box.
#
# Gradient descent on the per-example gradients of the logistic loss: each
# step clips every example's gradient to L2 norm C with clip_gradients(),
# sums them, adds noise and steps along the noisy mean.
#
# Accounting.  Two data sets are neighbours when one has one example more
# than the other.  The sum of clipped gradients then moves by one vector of
# L2 norm <= C, so by at most sqrt(d) * C in L1 norm over d coordinates.
#   (a) Laplace noise, basic composition: scale sqrt(d) C T / epsilon
#       (laplace_sum_scale()), pure epsilon-DP;
#   (b) Laplace noise, Renyi accounting at delta = 1e-5 (noise_multiplier(),
#       mechanism = "laplace");
#   (c) Gaussian noise, Renyi accounting, full batches;
#   (d) Gaussian noise, Renyi accounting, Poisson-sampled mini-batches: each
#       step takes every example with probability q and divides by the
#       public expected batch size q n.
# The number of training rows and the features' range (1 to 10 here) are
# treated as public; the held-out rows only measure accuracy.

## ---- data ----
library(Quorvantis)
data(biopsy, package = "MASS")
cells <- na.omit(biopsy)
X <- cbind(intercept = 1, as.matrix(cells[, paste0("V", 1:9)]) / 10)
y <- as.numeric(cells$class == "malignant")
set.seed(2026)
held_out <- sample(nrow(X), round(0.3 * nrow(X)))
X_train <- X[-held_out, ]
y_train <- y[-held_out]
X_test <- X[held_out, ]
y_test <- y[held_out]
c(train = nrow(X_train), test = nrow(X_test), d = ncol(X))

## ---- train ----
sigmoid <- function(z) 1 / (1 + exp(-z))

# Row i is the gradient of example i's logistic loss at w: (p_i - y_i) x_i.
per_example_gradients <- function(w, X, y) (sigmoid(drop(X %*% w)) - y) * X

# `noise(d)` draws one step's noise; `q` is the Poisson sampling rate.
train <- function(X, y, steps, rate, max_norm = Inf, noise = function(d) 0, q = 1) {
  w <- numeric(ncol(X))
  n <- nrow(X)
  for (t in seq_len(steps)) {
    rows <- if (q < 1) which(runif(n) < q) else seq_len(n)
    g <- clip_gradients(per_example_gradients(w, X[rows, , drop = FALSE], y[rows]), max_norm)
    w <- w - rate * (colSums(g) + noise(ncol(X))) / (q * n)
  }
  w
}

accuracy <- function(w, X, y) mean((drop(X %*% w) > 0) == (y == 1))

## ---- methods ----
C <- 1
d <- ncol(X)
delta <- 1e-5
steps <- 25
q <- 0.2
steps_sampled <- 50
# Each method: for a budget epsilon, the noise one step adds and how to train.
methods <- list(
  "(a) Laplace, basic composition" = function(eps) {
    b <- laplace_sum_scale(C, d, eps, steps)
    list(noise = function(k) rlaplace(k, scale = b), steps = steps, rate = 4, q = 1, scale = b)
  },
  "(b) Laplace, Renyi accounting" = function(eps) {
    b <- noise_multiplier(eps, delta, steps, mechanism = "laplace") * sqrt(d) * C
    list(noise = function(k) rlaplace(k, scale = b), steps = steps, rate = 4, q = 1, scale = b)
  },
  "(c) Gaussian, full batch" = function(eps) {
    s <- noise_multiplier(eps, delta, steps) * C
    list(noise = function(k) rnorm(k, sd = s), steps = steps, rate = 4, q = 1, scale = s)
  },
  "(d) Gaussian, Poisson batches" = function(eps) {
    s <- noise_multiplier(eps, delta, steps_sampled, sample_rate = q) * C
    list(noise = function(k) rnorm(k, sd = s), steps = steps_sampled, rate = 2, q = q, scale = s)
  }
)

## ---- budgets ----
budgets <- c(0.1, 0.3, 1, 3, 10)
runs <- 50
set.seed(1)
runs_of <- function(method, eps) {
  m <- method(eps)
  replicate(runs, accuracy(train(X_train, y_train, m$steps, m$rate, C, m$noise, m$q), X_test, y_test))
}
acc <- lapply(methods, function(method) sapply(budgets, function(eps) runs_of(method, eps)))
non_private <- accuracy(train(X_train, y_train, steps = 500, rate = 4), X_test, y_test)

# The peer: DPpack's objective-perturbation logistic regression (pure
# epsilon-DP; l2 penalty 0.01), run as a black box on the same split.
peer <- if (requireNamespace("DPpack", quietly = TRUE)) {
  features <- function(M) as.data.frame(M[, -1])
  sapply(budgets, function(eps) replicate(runs, {
    model <- DPpack::LogisticRegressionDP$new("l2", eps, 0.01, "objective")
    invisible(utils::capture.output(
      model$fit(features(X_train), y_train, rep(1, 9), rep(0.1, 9), add.bias = TRUE)))
    mean(model$predict(features(X_test), add.bias = TRUE) == y_test)
  }))
} else {
  message("DPpack is not installed: its row is left out")
  NULL
}
if (!is.null(peer)) acc[["DPpack"]] <- peer

# Mean held-out accuracy, one column per method (labels as above).
results <- data.frame(epsilon = budgets, sapply(acc, colMeans), check.names = FALSE)
names(results) <- c("epsilon", sub("^(\\([a-d]\\)).*", "\\1", names(acc)))
print(results, digits = 3, row.names = FALSE)
cat(sprintf("(a) Laplace, basic composition (pure); (b) Laplace, (c) Gaussian, (d) Gaussian with\nPoisson batches (q = %g), all three with Renyi accounting at delta = %g; DPpack: pure.\n",
            q, delta))
cat(sprintf("non-private accuracy: %.3f\n", non_private))

## ---- plot ----
cols <- c("grey40", "darkorange", "steelblue", "darkgreen", "purple")
plot(range(budgets), c(0.4, 1), log = "x", type = "n",
     xlab = expression("total privacy budget " * epsilon), ylab = "mean held-out accuracy (50 runs)",
     main = "Private logistic regression, biopsy data, C = 1")
for (k in seq_along(acc)) lines(budgets, colMeans(acc[[k]]), type = "b", pch = 19, col = cols[k], lwd = 2)
abline(h = non_private, lty = 2)
legend("bottomright", c(names(acc), "non-private"), col = c(cols[seq_along(acc)], "black"),
       lty = c(rep(1, length(acc)), 2), pch = c(rep(19, length(acc)), NA), bty = "n")
