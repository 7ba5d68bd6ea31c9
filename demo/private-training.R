# Differentially private logistic regression with Quorvantis.
#
# Full-batch gradient descent on the per-example gradients of the logistic
# loss: each step clips every example's gradient to L2 norm C with
# clip_gradients(), sums them and adds Laplace noise with rlaplace().
#
# Accounting.  Adding or removing one example changes the sum of clipped
# gradients by one vector of L2 norm <= C, so by at most sqrt(d) * C in L1
# norm over the d coordinates.  Laplace noise of scale sqrt(d) * C / eps_step
# on each coordinate makes one step eps_step-DP, and T steps cost T * eps_step
# by basic composition (full batches: no subsampling amplification).  For a
# total budget epsilon, eps_step = epsilon / T; laplace_sum_scale() returns
# that scale.  The number of training rows and the features' range (1 to 10
# in this data set) are treated as public, so dividing by them is
# post-processing; the held-out rows are used only to report accuracy.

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

train <- function(X, y, steps = 25, rate = 4, max_norm = Inf, epsilon = Inf) {
  w <- numeric(ncol(X))
  scale <- if (is.finite(epsilon)) laplace_sum_scale(max_norm, ncol(X), epsilon, steps) else 0
  for (t in seq_len(steps)) {
    g <- clip_gradients(per_example_gradients(w, X, y), max_norm)
    noisy_sum <- colSums(g) + rlaplace(ncol(X), scale = scale)
    w <- w - rate * noisy_sum / nrow(X)
  }
  w
}

accuracy <- function(w, X, y) mean((drop(X %*% w) > 0) == (y == 1))

## ---- budgets ----
C <- 1
budgets <- c(0.1, 0.3, 1, 3, 10, 30)
runs <- 50
set.seed(1)
private <- sapply(budgets, function(eps) {
  replicate(runs, accuracy(train(X_train, y_train, max_norm = C, epsilon = eps), X_test, y_test))
})
non_private <- accuracy(train(X_train, y_train, steps = 500), X_test, y_test)
results <- data.frame(
  epsilon = budgets,
  noise_scale = vapply(budgets, function(eps) laplace_sum_scale(C, ncol(X), eps, steps = 25), 0),
  private_accuracy = colMeans(private),
  private_q10 = apply(private, 2, quantile, 0.1),
  non_private_accuracy = non_private
)
print(results, digits = 3, row.names = FALSE)

## ---- plot ----
plot(budgets, colMeans(private), log = "x", type = "b", pch = 19, ylim = c(0.4, 1),
     xlab = expression("total privacy budget " * epsilon), ylab = "held-out accuracy",
     main = "Private logistic regression (biopsy data, 25 steps, C = 1)")
segments(budgets, apply(private, 2, quantile, 0.1), budgets, apply(private, 2, quantile, 0.9))
abline(h = non_private, lty = 2)
legend("bottomright", c("private: mean, 10%-90% of 50 runs", "non-private"),
       lty = c(1, 2), pch = c(19, NA), bty = "n")
