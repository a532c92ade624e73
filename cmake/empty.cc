// Deliverable shared libraries are assembled from their internal parts.
