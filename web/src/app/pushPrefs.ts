// The keys this device keeps about app notifications across launches.
export const OWNER_KEY = 'ornix-native-notifications-owner';
export const DEVICE_KEY = 'ornix-native-push-device-id';
export const ACCOUNT_ENABLED_KEY = 'ornix-native-push-account-enabled';

export const pushPrefs = {
  owner: (): string | null => localStorage.getItem(OWNER_KEY),
  ownedBy: (userId: string | null): boolean => !!userId && localStorage.getItem(OWNER_KEY) === userId,
  setOwner: (userId: string) => localStorage.setItem(OWNER_KEY, userId),
  deviceId: (): string | null => localStorage.getItem(DEVICE_KEY),
  setDeviceId: (id: string) => localStorage.setItem(DEVICE_KEY, id),
  accountEnabled: (): boolean => localStorage.getItem(ACCOUNT_ENABLED_KEY) !== 'false',
  setAccountEnabled: (on: boolean) => localStorage.setItem(ACCOUNT_ENABLED_KEY, on ? 'true' : 'false'),
  clearDevice: () => {
    localStorage.removeItem(OWNER_KEY);
    localStorage.removeItem(DEVICE_KEY);
  },
};
