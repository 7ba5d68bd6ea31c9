# The real designs of bench/realdesigns.R: features of public data sets as
# they are, each scaled to [0, 1] by public bounds.  Sourced by
# bench/realdesigns.R and bench/methods.R, after bench/fit-data.R; needs
# MASS and mlbench.

designs <- function() {
  e <- new.env()
  utils::data(list = c("LetterRecognition", "Satellite"), package = "mlbench", envir = e)
  sets <- data_sets()
  out <- list()
  # Letter images: is it an "A"? 3.9% of the rows; six moments of the
  # glyph, integers 0 to 15 (of 15).  1e4 rows drawn once.
  set.seed(20240601)
  letters_rows <- e$LetterRecognition[sample(nrow(e$LetterRecognition), 1e4), ]
  moments <- c("x.bar", "y.bar", "x2bar", "y2bar", "xy2br", "x.ege")
  lr <- data.frame(y = as.integer(letters_rows$lettr == "A"), letters_rows[moments] / 15)
  out$letters_A <- list(family = "binomial", formula = y ~ ., data = lr)
  # Pima diabetes, 532 rows, 7 features (bench/fit-data.R's bounds).
  out$Pima <- list(family = "binomial", formula = type ~ ., data = sets$Pima$data)
  # Breast biopsies, 683 rows, 9 scores: large coefficients, classes
  # nearly separated.
  out$biopsy <- list(family = "binomial", formula = class ~ ., data = sets$biopsy$data)
  # Dutch pupils, 2287 rows, linear.
  out$nlschools <- list(family = "gaussian", formula = lang ~ ., data = sets$nlschools$data)
  # Landsat: the first two bands of the centre pixel summed (counts 68 to
  # 228, mean 152), on the first band of the four corner pixels (8-bit, of
  # 255); 6435 rows.
  sat <- e$Satellite
  sd <- data.frame(y = sat$x.17 + sat$x.18, c1 = sat$x.1 / 255, c2 = sat$x.5 / 255, c3 = sat$x.29 / 255,
                   c4 = sat$x.33 / 255)
  out$Satellite_counts <- list(family = "poisson", formula = y ~ ., data = sd)
  # Epileptic seizures, 236 rows, Poisson (bench/fit-data.R).
  out$epil <- list(family = "poisson", formula = y ~ ., data = sets$epil$data)
  out
}

# Held-out designs, added after the diagnostics' thresholds were set and
# used for nothing else: validation only.
validation_designs <- function() {
  e <- new.env()
  utils::data("Satellite", package = "mlbench", envir = e)
  out <- list()
  # Australian AIDS cases, 2843 rows: died by the end of the study, on age
  # (of 100), date of diagnosis (days 8000 to 12000) and sex.
  a <- MASS::Aids2
  out$Aids2 <- list(family = "binomial", formula = y ~ ., data = data.frame(
    y = as.integer(a$status == "D"), age = a$age / 100, diag = (a$diag - 8000) / 4000, sex = a$sex))
  # Boston tracts, 506 rows: median value above 25 (24.5% of tracts) on
  # lower status (of 40%), rooms (of 10), NOx (parts per 10 million, of 1)
  # and pupils per teacher (of 25).
  b <- MASS::Boston
  out$Boston <- list(family = "binomial", formula = y ~ ., data = data.frame(
    y = as.integer(b$medv > 25), lstat = b$lstat / 40, rm = b$rm / 10, nox = b$nox, ptratio = b$ptratio / 25))
  # Landsat, 6435 rows: is the pixel damp grey soil (9.7%), on the second
  # band of the four corner pixels (8-bit, of 255).
  sat <- e$Satellite
  out$Satellite_grey <- list(family = "binomial", formula = y ~ ., data = data.frame(
    y = as.integer(sat$classes == "damp grey soil"), c1 = sat$x.2 / 255, c2 = sat$x.6 / 255,
    c3 = sat$x.30 / 255, c4 = sat$x.34 / 255))
  # Fiji earthquakes, 1000 rows, Poisson: stations reporting (10 to 132) on
  # latitude, longitude, depth and magnitude, each scaled by public ranges.
  # Letter images again, 1e4 other rows drawn once, the box's position and
  # size (x.box, y.box, width, high, of 15; correlated 0.66 to 0.85),
  # added with the weak-direction check: is it an "O" (3.8%); and the
  # count of lit pixels (onpix, 0 to 15), Poisson.
  utils::data("LetterRecognition", package = "mlbench", envir = e)
  set.seed(20270103)
  lr <- e$LetterRecognition[sample(nrow(e$LetterRecognition), 1e4), ]
  box <- data.frame(x.box = lr$x.box / 15, y.box = lr$y.box / 15, width = lr$width / 15, high = lr$high / 15)
  out$letters_O <- list(family = "binomial", formula = y ~ ., data = data.frame(y = as.integer(lr$lettr == "O"), box))
  out$letters_onpix <- list(family = "poisson", formula = y ~ ., data = data.frame(y = lr$onpix, box))
  q <- datasets::quakes
  out$quakes <- list(family = "poisson", formula = y ~ ., data = data.frame(
    y = q$stations, lat = (q$lat + 40) / 30, long = (q$long - 165) / 25, depth = q$depth / 700,
    mag = (q$mag - 4) / 2.5))
  out
}
