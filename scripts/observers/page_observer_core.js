// Installed by the page observers.
