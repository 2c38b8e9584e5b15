"""Stand-in cloud-disk service used by the client's tests."""
