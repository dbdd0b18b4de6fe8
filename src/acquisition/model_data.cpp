// Placeholder until the acquisition work lands.
