// The page-local signals that open and close the notification centre.

export const OPEN_NOTIFICATIONS = "quarnel-open-notifications";
export const CLOSE_NOTIFICATIONS = "quarnel-close-notifications";
