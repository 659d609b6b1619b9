# Reference solutions for the BLUP= data set of equation_tables_test.cpp: y = COLLECTION(a2) x
# with a random MULTIMEMBER(a1 a2) effect and a random intercept per g, the variances held at
# 1.5 (members), 1.6 (g) and 0.8 (residual). Dense GLS in base R on hand-built columns:
# b = (X'V^-1 X)^- X'V^-1 y with a2's last level aliased (its solution 0), u = G Z'V^-1 (y - X b).
# Writes references/blup.json. Run from this folder: Rscript blup_reference.R
suppressMessages(library(jsonlite))
teams <- read.csv("data/teams.csv")
levels_of <- c("A", "B", "C", "D")
a2_ind <- sapply(levels_of, function(l) as.numeric(teams$a2 == l))
counts <- sapply(levels_of, function(l) (teams$a1 == l) + (teams$a2 == l))
groups <- sapply(sort(unique(teams$g)), function(k) as.numeric(teams$g == k))
X <- cbind(1, a2_ind[, 1:3], teams$x)
Z <- cbind(counts, groups)
G <- diag(c(rep(1.5, 4), rep(1.6, ncol(groups))))
V <- Z %*% G %*% t(Z) + diag(0.8, nrow(teams))
Vi <- solve(V)
b <- solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% teams$y)
u <- G %*% t(Z) %*% Vi %*% (teams$y - X %*% b)
out <- list(solution = c(b[1:4], 0, b[5], u))
writeLines(toJSON(out, digits = I(15), auto_unbox = TRUE, pretty = TRUE), "references/blup.json")
